// `quillsort mail` end to end: the built command runs on a temporary Maildir tree with HOME
// pointed at a temporary folder (so the rules file is <home>/.config/quillsort/rules.plist),
// messages are delivered as a delivery agent does, and what the rules did is read back with
// Python's own Maildir reader.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/product.h"
#include "model/rules_file.h"
#include "platform/notification_centre.h"
#include "platform/runtime_folder.h"
#include "testing/argument_recorder.h"
#include "testing/env_guard.h"
#include "testing/rule_builders.h"
#include "testing/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using testing::HasSubstr;
using testing::Not;

const std::string kQuillsort = QUILLSORT_BINARY_DIR "/bin/quillsort";

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A running `quillsort` with its standard output and error going to one file.
class Command {
 public:
  Command(std::vector<std::string> arguments, fs::path output) : m_output(std::move(output)) {
    arguments.insert(arguments.begin(), kQuillsort);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(posix_spawn(&m_pid, kQuillsort.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Command() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The exit status, or -1 when it did not exit normally within 30 seconds (it is then killed).
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int number) const { ::kill(m_pid, number); }
  [[nodiscard]] std::string output() const { return fileText(m_output); }

 private:
  pid_t m_pid = -1;
  fs::path m_output;
};

// Polls `condition` for up to ten seconds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A home folder holding one account "work" (display name "Work") at <home>/Maildir with the
// Maildir++ folders Archive, Copies and Trash (its trash folder), the host configuration, and
// the runtime folder where notifications meet. HOME points at it for the test.
class MailHostTest : public ::testing::Test {
 protected:
  MailHostTest() : m_homeGuard("HOME", m_home.path()) {
    for (const std::string folder : {"", ".Archive", ".Copies", ".Trash"}) {
      for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(maildir() / folder / sub);
      if (!folder.empty()) std::ofstream(maildir() / folder / "maildirfolder");
    }
    std::ofstream(config()) << "index = \"" << (home() / "index.sqlite").string() << "\"\n"
                            << "[[account]]\nname = \"work\"\ndisplay_name = \"Work\"\n"
                            << "path = \"" << maildir().string() << "\"\ntrash = \"Trash\"\n";
    ::mkdir(runtime().c_str(), 0700);
  }

  [[nodiscard]] fs::path home() const { return m_home.path(); }
  [[nodiscard]] fs::path maildir() const { return home() / "Maildir"; }
  [[nodiscard]] fs::path config() const { return home() / "mail.toml"; }
  [[nodiscard]] fs::path runtime() const { return home() / "run"; }

  // Delivers as a delivery agent does: written to tmp/, then renamed into new/.
  void deliver(const std::string& name, const std::string& subject) const {
    const std::string text =
        "From: Ann Example <ann@example.com>\nTo: bob@example.com\n"
        "Subject: " +
        subject + "\nMessage-ID: <" + name + "@example.com>\n\nBody.\n";
    std::ofstream(maildir() / "tmp" / name, std::ios::binary) << text;
    fs::rename(maildir() / "tmp" / name, maildir() / "new" / name);
  }

  // Rules, one per subject word: a message whose subject contains the word gets the action.
  static void writeRules(const std::vector<std::pair<std::string, ActionPtr>>& rules) {
    std::vector<RulePtr> list;
    for (const auto& [word, action] : rules) {
      list.push_back(ruleWith(word, {textCondition("Subject", "contains", word)}, {action}));
    }
    ASSERT_TRUE(writeRulesIfChanged(*ruleSetWith(list), rulesFilePath()));
  }

  [[nodiscard]] std::vector<std::string> hostArguments(std::vector<std::string> extra) const {
    std::vector<std::string> arguments{
        "mail", "--config", config().string(), "--runtime-folder", runtime().string(), "--silent"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // Runs `quillsort mail --once`; answers its output after checking it exited 0.
  std::string runOnce() {
    Command command(hostArguments({"--once"}), home() / "output.txt");
    EXPECT_EQ(command.wait(), 0) << command.output();
    return command.output();
  }

  // The tree as Python's mailbox module reads it: folder -> [{subject, flags, subdir}].
  [[nodiscard]] nlohmann::json readTree() const {
    const std::string script = QUILLSORT_SOURCE_DIR "/hosts/mail/testdata/read_maildir.py";
    const std::string line = std::string(QUILLSORT_PYTHON3) + " " + script + " " +
                             maildir().string() + " > " + (home() / "tree.json").string();
    EXPECT_EQ(std::system(line.c_str()), 0);
    return nlohmann::json::parse(fileText(home() / "tree.json"));
  }

  static nlohmann::json entry(const std::string& subject, const std::string& flags) {
    return {{"subject", subject}, {"flags", flags}, {"subdir", "cur"}};
  }

 private:
  TempFolder m_home;
  EnvVarGuard m_homeGuard;
};

// Given rules that move, copy, flag and delete by subject, expect each message exactly where
// its rule put it (deletion marks it read and moves it to the trash folder), the unmatched one
// left alone, every message out of new/ and none lost or doubled.
TEST_F(MailHostTest, RulesMoveCopyFlagAndDeleteWithNothingLostOrDuplicated) {
  writeRules({{"move", folderAction("Move to folder", "maildir://work", "maildir://work/Archive")},
              {"copy", folderAction("Copy to folder", "maildir://work", "maildir://work/Copies")},
              {"flag", actionOf("Mark as flagged")},
              {"delete", actionOf("Delete message")}});
  for (const std::string subject : {"move", "copy", "flag", "delete", "plain"}) {
    deliver(subject + "-1", subject);
  }
  const std::string output = runOnce();
  EXPECT_THAT(output, HasSubstr("quillsort mail: batch of 5 messages:"));

  const nlohmann::json expected = {
      {"INBOX", {entry("copy", ""), entry("flag", "F"), entry("plain", "")}},
      {"Archive", {entry("move", "")}},
      {"Copies", {entry("copy", "")}},
      {"Trash", {entry("delete", "S")}},
  };
  EXPECT_EQ(readTree(), expected) << output;
}

// A command rule's program gets the six fields, in order, from a message delivered while the
// host was down; --once waits for the command before it exits.
TEST_F(MailHostTest, CommandRuleReceivesTheSixFields) {
  ArgumentRecorder recorder;
  auto command = actionOf("Run a command");
  command->setCmd(recorder.path());
  writeRules({{"report", command}});
  deliver("m1", "Monthly report");
  runOnce();
  ASSERT_EQ(recorder.finishedRuns(), 1) << "finished before --once exited";
  EXPECT_EQ(recorder.waitForRun(0),
            (std::vector<std::string>{recorder.path(), "Monthly report", "Ann Example",
                                      "Ann Example <ann@example.com>", "bob@example.com", "Work",
                                      "m1@example.com"}));
}

std::vector<std::string> batchIDs(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("batch of \\d+ messages:([ 0-9]*)"))) return {};
  std::vector<std::string> ids;
  std::istringstream words(match[1].str());
  for (std::string id; words >> id;) ids.push_back(id);
  return ids;
}

// A message that another program puts back into new/ after a restart keeps its library ID; a
// new message gets a new one.
TEST_F(MailHostTest, RestartKeepsLibraryIDs) {
  writeRules({{"nothing", actionOf("Mark as flagged")}});
  deliver("a", "first");
  const auto first = batchIDs(runOnce());
  ASSERT_EQ(first.size(), 1U);
  for (const auto& file : fs::directory_iterator(maildir() / "cur")) {
    fs::rename(file.path(), maildir() / "new" / "a");
  }
  deliver("b", "second");
  const auto second = batchIDs(runOnce());
  ASSERT_EQ(second.size(), 2U);
  EXPECT_EQ(second[0], first[0]);
  EXPECT_NE(second[1], first[0]);
}

// The application's new-mail sound plays once per batch unless a rule suppresses it or plays
// a sound of its own.
TEST_F(MailHostTest, NewMailSoundPlaysUnlessTheRulesSuppressIt) {
  struct Case {
    const char* action;
    bool heard;
  };
  const Case cases[] = {{"Mark as flagged", true}, {"Suppress new mail sound", false}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.action);
    writeRules({{"hello", actionOf(testCase.action)}});
    deliver(std::string("m-") + (testCase.heard ? "heard" : "quiet"), "hello");
    const std::string output = runOnce();
    if (testCase.heard) {
      EXPECT_THAT(output, HasSubstr("quillsort mail: new-mail sound\n"));
    } else {
      EXPECT_THAT(output, Not(HasSubstr("new-mail sound")));
    }
  }
}

bool hasFlaggedFile(const fs::path& folder) {
  for (const auto& file : fs::directory_iterator(folder)) {
    const std::string name = file.path().filename().string();
    const auto info = name.find(":2,");
    if (info != std::string::npos && name.find('F', info) != std::string::npos) return true;
  }
  return false;
}

// Given the host running, a rules file saved by another process that then posts the
// rules-changed notification applies to the next arrivals; SIGTERM ends the host with status 0
// and every delivered message is still in the inbox once.
TEST_F(MailHostTest, RulesSavedWhileRunningApplyToTheNextBatch) {
  writeRules({{"hello", actionOf("Mark as read")}});
  Command host(hostArguments({}), home() / "output.txt");
  deliver("m0", "hello 0");
  ASSERT_TRUE(eventually([&] {
    return host.output().find("batch of 1 messages") != std::string::npos;
  })) << host.output();
  EXPECT_FALSE(hasFlaggedFile(maildir() / "cur"));

  writeRules({{"hello", actionOf("Mark as flagged")}});
  platform::setRuntimeFolder(runtime().string());
  platform::SystemNotificationCentre::defaultCentre().post(product::kRulesChangedNotification);
  // The notification reaches the host on its own thread; arrivals until then may still meet the
  // old rules, so deliver until one is flagged.
  int delivered = 1;
  const bool flagged = eventually([&] {
    deliver("m" + std::to_string(delivered), "hello " + std::to_string(delivered));
    ++delivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return hasFlaggedFile(maildir() / "cur");
  });
  EXPECT_TRUE(flagged) << host.output();

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
  const auto inbox = readTree()["INBOX"];
  EXPECT_EQ(inbox.size(), static_cast<std::size_t>(delivered)) << inbox.dump();
}

// Mistakes a person can make: each gives a message that names the problem and exit status 1.
TEST_F(MailHostTest, ClearErrorsForAMissingMaildirOrConfiguration) {
  std::ofstream(home() / "missing.toml")
      << "[[account]]\nname = \"gone\"\npath = \"" << (home() / "Gone").string() << "\"\n";
  std::ofstream(home() / "broken.toml") << "[[account]\nname = ";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"mail", "--once", "--config", (home() / "missing.toml").string()},
       "quillsort mail: account gone: no Maildir folder at " + (home() / "Gone").string()},
      {{"mail", "--once", "--config", (home() / "nowhere.toml").string()},
       "quillsort mail: no configuration file at " + (home() / "nowhere.toml").string()},
      {{"mail", "--once", "--config", (home() / "broken.toml").string()},
       (home() / "broken.toml").string()},
  };
  for (const auto& testCase : cases) {
    Command command(testCase.arguments, home() / "output.txt");
    EXPECT_EQ(command.wait(), 1) << testCase.message;
    EXPECT_THAT(command.output(), HasSubstr(testCase.message));
  }

  Command help({"mail", "--help"}, home() / "output.txt");
  EXPECT_EQ(help.wait(), 0);
  EXPECT_THAT(help.output(), HasSubstr("--once"));
}

}  // namespace
