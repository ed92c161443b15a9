// `quillsort mail` under a burst: ten thousand messages are delivered into one inbox as fast as
// a delivery agent can while the built command runs, with rules that move, flag, notify and run
// a command. The test watches the running host from outside (its threads and child processes in
// /proc, the relevant-message service, SIGTERM) and reads the result back with Python's own
// Maildir reader and the command's own output file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hosts/mail/command_process_test_support.h"
#include "model/product.h"
#include "model/rules_file.h"
#include "platform/message_centre.h"
#include "platform/runtime_folder.h"
#include "testing/env_guard.h"
#include "testing/rule_builders.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using command_testing::Command;
using command_testing::fileText;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The sanitized build checks the same paths for memory and thread faults with a smaller burst,
// since everything there runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBurst = 3000;
#else
constexpr int kBurst = 10000;
#endif

// The last `count` lines of `text`, with batch lines cut short.
std::string lastLines(const std::string& text, int count) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, 160));
  std::string tail;
  for (auto it = lines.size() > static_cast<std::size_t>(count) ? lines.end() - count
                                                                : lines.begin();
       it != lines.end(); ++it) {
    tail += *it + "\n";
  }
  return tail;
}

// The "Threads:" line of /proc/<pid>/status; 0 once the process is gone.
std::size_t threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The live child processes of `pid`: the children of each of its threads, since a child belongs
// to the thread that started it.
std::size_t childrenOf(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::ifstream children(it->path() / "children");
    for (pid_t child = 0; children >> child;) ++count;
  }
  return count;
}

// What the commands may have at once: the command runner's bound.
std::size_t commandBound() {
  return std::max<std::size_t>(4, 2 * std::max(1U, std::thread::hardware_concurrency()));
}

// While it lives, samples the host's threads and children every few milliseconds, and asks its
// relevant-message service every 100 ms, keeping the peaks and the slowest answer.
class HostProbe {
 public:
  HostProbe(pid_t pid, const std::string& runtimeFolder)
      : m_thread([this, pid, runtimeFolder] {
          const platform::MessageCentreClient centre(std::string(product::kProductIdentifier),
                                                     runtimeFolder);
          auto nextAsk = Clock::now();
          while (!m_done) {
            m_peakThreads = std::max<std::size_t>(m_peakThreads, threadsOf(pid));
            m_peakChildren = std::max<std::size_t>(m_peakChildren, childrenOf(pid));
            if (Clock::now() >= nextAsk) {
              const auto asked = Clock::now();
              const auto result = centre.sendMessageAndReceiveReply(product::kFieldsForRelevantMsg,
                                                                    std::nullopt, 5000ms);
              const auto took =
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
              m_slowestAnswer = std::max(m_slowestAnswer.load(), took);
              ++m_asked;
              if (result.outcome != platform::MessageOutcome::Replied &&
                  result.outcome != platform::MessageOutcome::NoReply) {
                ++m_unanswered;
              }
              nextAsk = Clock::now() + 100ms;
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~HostProbe() { finish(); }
  HostProbe(const HostProbe&) = delete;
  HostProbe& operator=(const HostProbe&) = delete;

  void finish() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
  }

  std::atomic<std::size_t> m_peakThreads{0};
  std::atomic<std::size_t> m_peakChildren{0};
  std::atomic<std::chrono::milliseconds> m_slowestAnswer{0ms};
  std::atomic<int> m_asked{0};
  std::atomic<int> m_unanswered{0};

 private:
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// What the rules do with message number `n`: its subject picks the rules that match.
struct Fate {
  std::string subject;
  std::string folder;  // "INBOX" or "Archive"
  std::string flags;
  bool command;
};

Fate fateOf(int n) {
  const std::string number = " #" + std::to_string(n);
  switch (n % 4) {
    case 0:
      return {"move cmd" + number, "Archive", "", true};
    case 1:
      return {"flag note" + number, "INBOX", "F", false};
    case 2:
      return {"flag" + number, "INBOX", "F", false};
    default:
      return {"plain" + number, "INBOX", "", false};
  }
}

std::string messageName(int n) { return "load-" + std::to_string(n); }

// A fresh folder for the test's home, removed at the end. It is made in memory when the machine
// has such a folder: the store flushes every file and folder it changes to disk, and on a slow
// disk ten thousand messages would measure the disk, not the host.
class HomeFolder {
 public:
  HomeFolder() {
    std::error_code error;
    std::string pattern =
        std::string(fs::is_directory("/dev/shm", error) ? "/dev/shm" : "/tmp") + "/qs-load-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~HomeFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// A home folder holding one account "work" at <home>/Maildir with the folder Archive, the host
// configuration, the runtime folder, and the rules: "move" moves to Archive, "flag" flags,
// "note" notifies and "cmd" runs a command that appends its sixth argument (the message ID) as
// one line to commands.txt, with O_APPEND so lines from commands running at once never mix.
class MailLoadTest : public ::testing::Test {
 protected:
  MailLoadTest() : m_homeGuard("HOME", m_home.path().string()) {
    for (const std::string folder : {"", ".Archive"}) {
      for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(maildir() / folder / sub);
    }
    std::ofstream(maildir() / ".Archive" / "maildirfolder");
    std::ofstream(home() / "mail.toml")
        << "index = \"" << (home() / "index.sqlite").string() << "\"\n"
        << "[[account]]\nname = \"work\"\ndisplay_name = \"Work\"\n"
        << "path = \"" << maildir().string() << "\"\n";
    ::mkdir(runtime().c_str(), 0700);

    const fs::path script = home() / "append-id";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$6\" >> '" << commandLog().string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    auto command = actionOf("Run a command");
    command->setCmd(script.string());
    const std::vector<std::pair<std::string, ActionPtr>> rules = {
        {"move", folderAction("Move to folder", "maildir://work", "maildir://work/Archive")},
        {"flag", actionOf("Mark as flagged")},
        {"note", actionOf("Display a notification")},
        {"cmd", command}};
    std::vector<RulePtr> list;
    for (const auto& [word, action] : rules) {
      list.push_back(ruleWith(word, {textCondition("Subject", "contains", word)}, {action}));
    }
    EXPECT_TRUE(writeRulesIfChanged(*ruleSetWith(list), rulesFilePath()));
  }

  [[nodiscard]] fs::path home() const { return m_home.path(); }
  [[nodiscard]] fs::path maildir() const { return home() / "Maildir"; }
  [[nodiscard]] fs::path runtime() const { return home() / "run"; }
  [[nodiscard]] fs::path commandLog() const { return home() / "commands.txt"; }

  [[nodiscard]] std::vector<std::string> hostArguments(std::vector<std::string> extra) const {
    std::vector<std::string> arguments{"mail",
                                       "--config",
                                       (home() / "mail.toml").string(),
                                       "--runtime-folder",
                                       runtime().string(),
                                       "--silent"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // Delivers messages [first, last) as a delivery agent does: written to tmp/, then renamed
  // into new/.
  void deliver(int first, int last) const {
    for (int n = first; n < last; ++n) {
      const std::string name = messageName(n);
      {
        std::ofstream out(maildir() / "tmp" / name, std::ios::binary);
        out << "From: Ann Example <ann@example.com>\nTo: bob@example.com\nSubject: "
            << fateOf(n).subject << "\nMessage-ID: <" << name << "@example.com>\n\nBody.\n";
      }
      fs::rename(maildir() / "tmp" / name, maildir() / "new" / name);
    }
  }

  [[nodiscard]] std::size_t filesIn(const fs::path& folder) const {
    std::error_code error;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()));
  }

  // How many lines the commands have written so far.
  [[nodiscard]] std::size_t commandLines() const {
    const std::string text = fileText(commandLog());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The tree as Python's mailbox module reads it: folder -> [{subject, flags, subdir}].
  [[nodiscard]] nlohmann::json readTree() const {
    return command_testing::readMaildirTree(maildir(), home() / "tree.json");
  }

  // Checks that messages [0, processed) each sit once where the rules put them and messages
  // [processed, delivered) each sit once, untouched, in new/, and that the command ran exactly
  // once for each processed message that asks for it and for nothing else.
  void expectEachMessageOnce(int processed, int delivered) const {
    std::map<std::string, std::vector<std::string>> found;  // subject -> "folder flags subdir"
    const auto tree = readTree();
    for (const auto& [folder, entries] : tree.items()) {
      for (const auto& entry : entries) {
        found[entry["subject"].get<std::string>()].push_back(
            folder + " " + entry["flags"].get<std::string>() + " " +
            entry["subdir"].get<std::string>());
      }
    }
    EXPECT_EQ(found.size(), static_cast<std::size_t>(delivered)) << "messages lost or unknown";
    std::map<std::string, int> expectedRuns;
    int wrong = 0;
    for (int n = 0; n < delivered; ++n) {
      const Fate fate = fateOf(n);
      const std::string where =
          n < processed ? fate.folder + " " + fate.flags + " cur" : "INBOX  new";
      const auto& places = found[fate.subject];
      if (places != std::vector<std::string>{where} && ++wrong <= 5) {
        ADD_FAILURE() << fate.subject << ": expected once at '" << where << "', found "
                      << testing::PrintToString(places);
      }
      if (n < processed && fate.command) expectedRuns[messageName(n) + "@example.com"] = 1;
    }
    EXPECT_EQ(wrong, 0) << "messages not exactly once where the rules put them";

    std::map<std::string, int> runs;
    std::istringstream lines(fileText(commandLog()));
    for (std::string line; std::getline(lines, line);) ++runs[line];
    EXPECT_EQ(runs.size(), expectedRuns.size());
    EXPECT_TRUE(runs == expectedRuns) << "some command ran other than once per matching message";
  }

 private:
  HomeFolder m_home;
  EnvVarGuard m_homeGuard;
};

// Polls `condition` until `limit` has passed.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Given the host running, a burst of ten thousand arrivals (fewer when sanitized) is taken
// exactly once: each message ends where its rules say, the command runs once per matching
// message, the relevant-message service answers promptly throughout, the host never has more
// child processes than the command bound nor more threads than its idle ones plus those of the
// running commands and a few for the batches, and SIGTERM ends it at once when the burst is
// done.
TEST_F(MailLoadTest, RunningHostTakesABurstExactlyOnceWithinBounds) {
  Command host(hostArguments({}), home() / "output.txt");
  ASSERT_TRUE(within(10s, [&] {
    return host.output().find("quillsort mail: 1 inboxes") != std::string::npos;
  })) << host.output();
  std::this_thread::sleep_for(200ms);  // the watcher's thread sets up its watches
  const std::size_t idleThreads = threadsOf(host.pid());
  ASSERT_GT(idleThreads, 0U);

  HostProbe probe(host.pid(), runtime().string());
  const auto started = Clock::now();
  deliver(0, kBurst);
  const auto delivered = Clock::now();
  const std::size_t expectedRuns = (kBurst + 3) / 4;
  const bool done = within(
      50s, [&] { return filesIn(maildir() / "new") == 0 && commandLines() >= expectedRuns; });
  const auto finished = Clock::now();
  probe.finish();
  EXPECT_TRUE(done) << filesIn(maildir() / "new") << " left in new/, " << commandLines()
                    << " commands run; the host's log ends:\n"
                    << lastLines(host.output(), 20);

  const auto stopAsked = Clock::now();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(10s), 0);
  const auto stopTook = Clock::now() - stopAsked;
  const std::string output = host.output();
  EXPECT_LT(stopTook, 5s) << "SIGTERM after the burst";

  const auto ms = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  };
  std::printf(
      "burst of %d: delivered in %lld ms, all taken and commands run in %lld ms; peak %zu "
      "threads (idle %zu), peak %zu children (bound %zu); slowest of %d relevant-message answers "
      "%lld ms; stopped in %lld ms\n",
      kBurst, static_cast<long long>(ms(delivered - started)),
      static_cast<long long>(ms(finished - started)), probe.m_peakThreads.load(), idleThreads,
      probe.m_peakChildren.load(), commandBound(), probe.m_asked.load(),
      static_cast<long long>(probe.m_slowestAnswer.load().count()),
      static_cast<long long>(ms(stopTook)));

  EXPECT_LE(probe.m_peakChildren.load(), commandBound());
  // Besides one thread per running command, a command thread that has just ended may take a
  // moment to go while its successor starts, and each batch has a few short threads of its own
  // (the deferred new-mail sound and its play).
  EXPECT_LE(probe.m_peakThreads.load(), idleThreads + 2 * commandBound() + 8);
  EXPECT_GE(probe.m_asked.load(), 5);
  EXPECT_EQ(probe.m_unanswered.load(), 0);
  EXPECT_LT(probe.m_slowestAnswer.load(), 2000ms);
  EXPECT_THAT(output, HasSubstr("quillsort mail: notification:"));
  EXPECT_THAT(output, testing::Not(HasSubstr("Unable to launch command")))
      << output.substr(0, 2000);
  expectEachMessageOnce(kBurst, kBurst);
}

// SIGTERM in the middle of a burst ends the host within moments; what it had taken is done
// exactly once, what it had not is still in new/ untouched, and a run with --once afterwards
// takes the rest, so that over both runs every message and every command happened once.
TEST_F(MailLoadTest, SigtermDuringABurstStopsPromptlyAndLosesNothing) {
  const int burst = std::max(kBurst / 5, 1500);
  Command host(hostArguments({}), home() / "output.txt");
  ASSERT_TRUE(within(10s, [&] {
    return host.output().find("quillsort mail: 1 inboxes") != std::string::npos;
  })) << host.output();
  std::thread delivery([&] { deliver(0, burst); });
  const bool batchSeen = within(
      20s, [&] { return host.output().find("quillsort mail: batch of") != std::string::npos; });
  const auto stopAsked = Clock::now();
  host.signal(SIGTERM);
  const int status = host.wait(20s);
  const auto stopTook = Clock::now() - stopAsked;
  delivery.join();
  ASSERT_TRUE(batchSeen);
  EXPECT_EQ(status, 0);
  EXPECT_LT(stopTook, 5s) << "SIGTERM during the burst";
  const std::size_t left = filesIn(maildir() / "new");
  EXPECT_GT(left, 0U) << "the burst was over before the host stopped";
  std::printf("stopped in %lld ms with %zu of %d messages left in new/\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()),
              left, burst);

  Command rest(hostArguments({"--once", "--settle", "30"}), home() / "rest.txt");
  EXPECT_EQ(rest.wait(50s), 0) << rest.output().substr(0, 2000);
  expectEachMessageOnce(burst, burst);
}

}  // namespace
