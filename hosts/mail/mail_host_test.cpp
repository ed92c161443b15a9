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
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hosts/journal.h"
#include "hosts/mail/command_process_test_support.h"
#include "model/product.h"
#include "model/rules_file.h"
#include "platform/desktop/test_support/private_bus.h"
#include "platform/desktop/test_support/stub_services.h"
#include "platform/notification_centre.h"
#include "platform/runtime_folder.h"
#include "testing/argument_recorder.h"
#include "testing/env_guard.h"
#include "testing/rule_builders.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using command_testing::Command;
using command_testing::fileText;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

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
    return command_testing::readMaildirTree(maildir(), home() / "tree.json");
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
  // The journal says which rule moved the message, so a person can find out why.
  EXPECT_THAT(fileText(journal::defaultJournalPath()), HasSubstr("\"rule\":\"move\""));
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

// --quiet-period sets how long the host waits for more arrivals before it takes a batch: with a
// second, two messages delivered a moment apart make one batch (by default, two).
TEST_F(MailHostTest, QuietPeriodOptionGroupsArrivalsThatComeCloseTogether) {
  writeRules({{"hello", actionOf("Mark as flagged")}});
  Command host(hostArguments({"--no-web", "--quiet-period", "1000"}), home() / "output.txt");
  // The first batch shows the watches are set up, so the next two are not taken by the
  // watcher's first listing one by one.
  deliver("m0", "hello 0");
  ASSERT_TRUE(eventually([&] {
    return host.output().find("batch of 1 messages") != std::string::npos;
  })) << host.output();
  deliver("m1", "hello 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  deliver("m2", "hello 2");
  EXPECT_TRUE(eventually([&] {
    return host.output().find("batch of 2 messages") != std::string::npos;
  })) << host.output();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
}

// Given a rule "Display a notification" and a notification server on the session bus, the
// running host's notification reaches the server with the message in its body, whether or not
// the server offers actions; where it does, invoking "default" opens that message in the host.
TEST_F(MailHostTest, DesktopNotificationShowsTheMessageAndOpensIt) {
  if (!desktop_testing::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
  writeRules({{"hello", actionOf("Display a notification")}});
  for (const bool withActions : {true, false}) {
    SCOPED_TRACE(withActions ? "server with actions" : "server without actions");
    const desktop_testing::PrivateBus bus;
    const EnvVarGuard session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const EnvVarGuard system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    desktop_testing::StubNotificationServer server(bus.address(), withActions);
    Command host(hostArguments({}), home() / "output.txt");
    const std::string subject = withActions ? "hello actions" : "hello plain";
    deliver(withActions ? "m-actions" : "m-plain", subject);

    const auto received = server.waitForNotifications(1);
    ASSERT_EQ(received.size(), 1U) << host.output();
    EXPECT_EQ(received[0].body, "Ann Example:\n" + subject);
    const auto ids = batchIDs(host.output());
    ASSERT_EQ(ids.size(), 1U) << host.output();
    if (withActions) {
      EXPECT_THAT(received[0].actions, Contains("default"));
      server.invokeAction(received[0].id, "default");
      EXPECT_TRUE(eventually([&] {
        return host.output().find("quillsort mail: showing message " + ids[0] + "\n") !=
               std::string::npos;
      })) << host.output();
    } else {
      EXPECT_THAT(received[0].actions, Not(Contains("default")));
    }
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.output();
  }
}

// Given the desktop's screen saver on, notifications accumulate, each batch's notification
// counting all since the lock; the screen saver going off and on again reaches the host's
// lock-state operation, and the count starts afresh.
TEST_F(MailHostTest, DesktopLockStateAccumulatesNotificationsUntilItChanges) {
  if (!desktop_testing::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
  writeRules({{"hello", actionOf("Display a notification")}});
  const desktop_testing::PrivateBus bus;
  const EnvVarGuard session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const EnvVarGuard system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  desktop_testing::StubNotificationServer server(bus.address(), true);
  desktop_testing::StubScreenSaver screenSaver(bus.address(), true);
  Command host(hostArguments({"--no-web"}), home() / "output.txt");
  const auto countOf = [&](const std::string& text) {
    const std::string output = host.output();
    std::size_t count = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
      ++count;
    }
    return count;
  };

  deliver("a", "hello a");
  ASSERT_EQ(server.waitForNotifications(1).size(), 1U) << host.output();
  deliver("b", "hello b");
  const auto locked = server.waitForNotifications(2);
  ASSERT_EQ(locked.size(), 2U) << host.output();
  EXPECT_EQ(locked[1].body, "Ann Example:\nhello b\nAnn Example:\nhello a");

  screenSaver.setActive(false);
  ASSERT_TRUE(eventually([&] { return countOf("quillsort mail: device unlocked\n") == 1; }))
      << host.output();
  screenSaver.setActive(true);
  ASSERT_TRUE(eventually([&] { return countOf("quillsort mail: device locked\n") == 1; }))
      << host.output();
  deliver("c", "hello c");
  const auto afresh = server.waitForNotifications(3);
  ASSERT_EQ(afresh.size(), 3U) << host.output();
  EXPECT_EQ(afresh[2].body, "Ann Example:\nhello c");
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
}

// `quillsort mail` prints the web view's opening URL once, and the view on that address answers
// only a request that carries the secret the opening URL hands out; --once and --no-web serve
// no view. A session bus that is not there costs the host nothing.
TEST_F(MailHostTest, MailViewIsServedBehindItsSecret) {
  const EnvVarGuard session("DBUS_SESSION_BUS_ADDRESS",
                            "unix:path=" + (home() / "no-bus").string());
  Command host(hostArguments({}), home() / "output.txt");
  const std::regex opening(R"(Mail view: http://127\.0\.0\.1:(\d+)(/open\?key=[0-9a-f]{32})\n)");
  std::smatch match;
  std::string output;
  ASSERT_TRUE(eventually([&] {
    output = host.output();
    return std::regex_search(output, match, opening);
  })) << output;
  const std::string path = match[2];
  httplib::Client http("127.0.0.1", std::stoi(match[1]));

  const auto refused = http.Get("/api/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  const auto opened = http.Get(path);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 303);
  const std::string setCookie = opened->get_header_value("Set-Cookie");
  const auto answered =
      http.Get("/api/status", {{"Cookie", setCookie.substr(0, setCookie.find(';'))}});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
  const std::string final = host.output();
  EXPECT_EQ(final.find("Mail view: "), final.rfind("Mail view: ")) << final;

  for (const char* without : {"--once", "--no-web"}) {
    Command quiet(hostArguments({without}), home() / "quiet.txt");
    if (std::string(without) == "--no-web") {
      ASSERT_TRUE(
          eventually([&] { return quiet.output().find(" inboxes\n") != std::string::npos; }));
      quiet.signal(SIGTERM);
    }
    EXPECT_EQ(quiet.wait(), 0) << without << ": " << quiet.output();
    EXPECT_THAT(quiet.output(), Not(HasSubstr("Mail view:"))) << without;
  }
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
