// Crash safety of the library's writes: a child process keeps setting flags on, copying and moving
// large batches between folders (one of them on another file system) and is killed with SIGKILL
// at random moments; each restart runs the library's start-up recovery. A checker that reads the
// folders as plain files (and, at the end, Python's mailbox module) then counts each message by a
// marker header of its own.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hosts/mail/maildir_library.h"
#include "hosts/mail/maildir_test_support.h"
#include "hosts/mail/mount_guard_test_support.h"
#include "platform/exception.h"
#include "testing/child_process.h"

namespace {

using namespace std::chrono_literals;
using maildir::MaildirLibrary;
using maildir_testing::filesIn;
using maildir_testing::MountGuard;
using testing_support::ChildProcess;
namespace fs = std::filesystem;

constexpr const char* kMarkerHeader = "X-Quillsort-Marker: ";
// The folders the messages travel through; A is also the trash.
const char* const kTravelFolders[] = {".A", ".B", ".C"};

maildir::MaildirConfig churnConfig(const fs::path& root) {
  maildir::MaildirConfig config;
  maildir::AccountConfig work;
  work.name = "work";
  work.path = root / "work";
  work.trash = {"A"};
  work.layout = maildir::FolderLayout::MaildirPlusPlus;
  config.accounts.push_back(std::move(work));
  config.indexPath = root / "index" / "library.sqlite";
  return config;
}

std::shared_ptr<mailhost::MailboxUid> folderNamed(const MaildirLibrary& library, const char* name) {
  auto mailbox =
      library.mailAccounts().front()->mailboxUidForURL(std::string("maildir://work/") + name);
  if (!mailbox) throw platform::Exception("ChurnSetup", std::string("no folder ") + name);
  return mailbox;
}

mailhost::MessageList messagesIn(const MaildirLibrary& library, const char* name) {
  const auto found = library.messagesIn(*folderNamed(library, name));
  return {found.begin(), found.end()};
}

// One write per line, so a kill never leaves half a line.
void appendLine(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw platform::Exception("ChurnLog", "cannot write the copy log");
  }
}

// The child: churn <root> <copy log> <go fd> <first stage>. Opens the library (which recovers),
// reports "ready", and waits for a byte on <go fd>; at its end it exits, having only recovered.
// Then, round after round until killed:
//   A: sets flags, copies the batch to Copies (logging "copy <markers>" before, "done" after),
//      moves it to B;
//   B: sets flags, moves the batch to C (another file system);
//   C: marks the batch deleted, which moves it to the trash A (across again).
// A library failure ends it with status 3 and the failure on stderr.
int churn(const std::vector<std::string>& arguments) {
  try {
    MaildirLibrary library(churnConfig(arguments.at(0)));
    testing_support::reportToParent("ready");
    char go = 0;
    if (::read(std::stoi(arguments.at(2)), &go, 1) != 1) return 0;
    const int log =
        ::open(arguments.at(1).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return 2;
    const auto copies = folderNamed(library, "Copies");
    const auto b = folderNamed(library, "B");
    const auto c = folderNamed(library, "C");
    // The first round starts at the stage the test chose, so kills land in every stage.
    for (unsigned round = 0, stage = std::stoul(arguments.at(3));; ++round, stage = 0) {
      if (stage == 0) {
        mailhost::MessageList batch = messagesIn(library, "A");
        library.store()->setFlagsFromDictionary(
            {{"MessageIsRead", round % 2 == 0}, {"MessageIsFlagged", round % 3 == 0}}, batch);
        std::string line = "copy";
        for (const auto& message : batch) {
          const auto headers = message->headers();
          const auto markers =
              headers ? headers->headersForKey("X-Quillsort-Marker") : std::nullopt;
          line += " " + (markers ? markers->front() : std::string("?"));
        }
        appendLine(log, line + "\n");
        library.copyMessages(batch, *copies, round % 2 == 1, false, false, nullptr);
        appendLine(log, "done\n");
        library.copyMessages(batch, *b, false, true, false, nullptr);
      }
      if (stage <= 1) {
        const mailhost::MessageList batch = messagesIn(library, "B");
        library.store()->setFlagsFromDictionary({{"MessageIsRead", round % 2 == 1}}, batch);
        library.copyMessages(batch, *c, false, true, false, nullptr);
      }
      library.store()->setFlagsFromDictionary({{"MessageIsDeleted", true}},
                                              messagesIn(library, "C"));
    }
  } catch (const platform::Exception& failure) {
    std::fprintf(stderr, "churn: %s: %s\n", failure.name().c_str(), failure.reason().c_str());
    return 3;
  }
}

QUILLSORT_CHILD_ROLE(churn, churn);

// The whole file in one read (the checker reads many megabytes after every kill).
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The marker of a message file's text, or "" when it has none.
std::string markerOf(const std::string& text) {
  const std::size_t at = text.find(std::string("\n") + kMarkerHeader);
  if (at == std::string::npos) return "";
  const std::size_t start = at + 1 + std::strlen(kMarkerHeader);
  return text.substr(start, text.find('\n', start) - start);
}

// What a plain walk of the folders finds, without the library.
struct Census {
  // Messages in A, B and C, and copies in Copies, by marker.
  std::map<std::string, int> placed;
  std::map<std::string, int> copies;
  int tmpFiles = 0;
  // Files in cur/ or new/ that are not exactly one of the originals.
  std::vector<std::string> damaged;
};

// Given N messages of mixed sizes (a few large) in A, with C on another file system when one can
// be made, expect after every kill and restart each message exactly once in A, B or C with its
// bytes intact, between the completed and the asked-for number of copies in Copies, and nothing
// left in any tmp/.
class MaildirCrashTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("quillsort-crash-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    fs::remove_all(m_root);
    fs::create_directories(m_root / "work");
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(m_root / "work" / sub);
    fs::create_directories(m_root / "work/.C");
    m_otherFileSystem = MountGuard::tmpfs(m_root / "work/.C", 256u << 20);
    if (!m_otherFileSystem) {
      std::printf("note: cannot mount a tmpfs; C is on the same file system\n");
    }
    for (const char* folder : {".A", ".B", ".C", ".Copies"}) {
      maildir_testing::makeMaildir(m_root / "work" / folder);
      std::ofstream(m_root / "work" / folder / "maildirfolder");
    }
    fs::create_directories(m_root / "reference");
  }
  void TearDown() override {
    m_otherFileSystem.reset();
    fs::remove_all(m_root);
  }

  // Writes the originals into A and a reference copy of each.
  void deliverOriginals(std::mt19937& random, int count) {
    for (int i = 0; i < count; ++i) {
      char marker[16];
      std::snprintf(marker, sizeof marker, "m%04d", i);
      std::string text = std::string("From: churn@example.com\nTo: you@example.com\nSubject: ") +
                         "Churn " + marker + "\nMessage-ID: <" + marker + "@churn.example>\n" +
                         kMarkerHeader + marker + "\n\n";
      // Every tenth is large, so that kills land inside a copy too.
      const std::size_t size = i % 10 == 0 ? 400'000 : 1'000 + random() % 30'000;
      while (text.size() < size)
        text += "line " + std::to_string(random()) + " of " + marker + "\n";
      m_originals[marker] = text;
      maildir_testing::deliver(m_root / "work/.A", "cur",
                               "1600000000.M" + std::to_string(i) + "P1Q1.original:2,", text);
      std::ofstream(m_root / "reference" / marker, std::ios::binary) << text;
    }
  }

  [[nodiscard]] Census census() const {
    Census found;
    const auto walk = [&](const fs::path& folder, std::map<std::string, int>& into) {
      for (const char* sub : {"cur", "new"}) {
        for (const std::string& name : filesIn(folder / sub)) {
          const std::string text = bytesOf(folder / sub / name);
          const std::string marker = markerOf(text);
          const auto original = m_originals.find(marker);
          if (original == m_originals.end() || original->second != text) {
            found.damaged.push_back((folder / sub / name).string());
          } else {
            ++into[marker];
          }
        }
      }
      found.tmpFiles += static_cast<int>(filesIn(folder / "tmp").size());
    };
    for (const char* folder : kTravelFolders) walk(m_root / "work" / folder, found.placed);
    walk(m_root / "work/.Copies", found.copies);
    return found;
  }

  // The copies asked for and completed since the log was last cleared, by marker.
  void readCopyLog(std::map<std::string, int>& asked, std::map<std::string, int>& completed) const {
    std::ifstream in(copyLog());
    std::vector<std::string> pending;
    for (std::string line; std::getline(in, line);) {
      if (line == "done") {
        for (const std::string& marker : pending) ++completed[marker];
        pending.clear();
        continue;
      }
      std::istringstream words(line);
      std::string word;
      words >> word;  // "copy"
      pending.clear();
      while (words >> word) {
        pending.push_back(word);
        ++asked[word];
      }
    }
  }

  // Empties Copies and the copy log, so each run's copies are counted on their own.
  void clearCopies() const {
    for (const char* sub : {"cur", "new"}) {
      for (const std::string& name : filesIn(m_root / "work/.Copies" / sub)) {
        fs::remove(m_root / "work/.Copies" / sub / name);
      }
    }
    fs::remove(copyLog());
  }

  [[nodiscard]] fs::path copyLog() const { return m_root / "copies.log"; }

  fs::path m_root;
  std::unique_ptr<MountGuard> m_otherFileSystem;
  std::map<std::string, std::string> m_originals;
};

// The read end of a pipe that the child inherits, and the write end that starts its work.
struct GoPipe {
  GoPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Clear of the low numbers the child's own set-up takes over, and open across exec.
    const int high = ::fcntl(fds[0], F_DUPFD, 100);
    ::close(fds[0]);
    fds[0] = high;
  }
  ~GoPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  GoPipe(const GoPipe&) = delete;
  GoPipe& operator=(const GoPipe&) = delete;
  int fds[2] = {-1, -1};
};

TEST_P(MaildirCrashTest, KilledAtRandomMomentsLosesAndDoublesNothing) {
  constexpr int kMessages = 120;
  constexpr int kKills = 30;
  std::mt19937 random(GetParam());
  deliverOriginals(random, kMessages);
  std::printf("seed %u\n", GetParam());

  int doubledBeforeRecovery = 0;
  int leftoversBeforeRecovery = 0;
  int copiesCompleted = 0;
  int copiesInterrupted = 0;
  for (int kill = 0; kill <= kKills; ++kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill));
    GoPipe go;
    ChildProcess child("churn", {m_root.string(), copyLog().string(), std::to_string(go.fds[0]),
                                 std::to_string(random() % 3)});
    ASSERT_EQ(child.readLine(20s), "ready");

    // Restarted and recovered, before any new work: every message once, copies accounted for.
    const Census now = census();
    EXPECT_EQ(now.damaged, std::vector<std::string>{});
    EXPECT_EQ(now.tmpFiles, 0) << "the restart left files in tmp/";
    for (const auto& [marker, text] : m_originals) {
      const auto placed = now.placed.find(marker);
      EXPECT_EQ(placed == now.placed.end() ? 0 : placed->second, 1) << marker;
    }
    std::map<std::string, int> asked;
    std::map<std::string, int> completed;
    readCopyLog(asked, completed);
    for (const auto& [marker, text] : m_originals) {
      const int copies = now.copies.contains(marker) ? now.copies.at(marker) : 0;
      EXPECT_GE(copies, completed[marker]) << marker << ": a completed copy is missing";
      EXPECT_LE(copies, asked[marker]) << marker << ": a copy nobody asked for";
      copiesCompleted += completed[marker];
      copiesInterrupted += copies - completed[marker];
    }
    if (::testing::Test::HasFailure()) return;
    if (kill == kKills) break;
    clearCopies();

    ASSERT_EQ(::write(go.fds[1], "g", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 300));
    ::kill(child.pid(), SIGKILL);
    const auto status = child.waitForExit(10s);
    ASSERT_EQ(status, std::nullopt) << "the churn ended by itself (status 3 is a library failure)";

    // Killed, not yet recovered: a message may be twice (an interrupted move across file
    // systems), but never nowhere and never damaged.
    const Census killed = census();
    EXPECT_EQ(killed.damaged, std::vector<std::string>{});
    for (const auto& [marker, text] : m_originals) {
      const int placed = killed.placed.contains(marker) ? killed.placed.at(marker) : 0;
      EXPECT_TRUE(placed == 1 || placed == 2) << marker << " is in " << placed << " places";
      if (placed == 2) ++doubledBeforeRecovery;
    }
    leftoversBeforeRecovery += killed.tmpFiles;
  }
  std::printf(
      "%d kills, %d messages checked after each; before recovery: %d messages twice, %d files in "
      "tmp/; %d copies completed, %d copies made by interrupted batches\n",
      kKills, kMessages, doubledBeforeRecovery, leftoversBeforeRecovery, copiesCompleted,
      copiesInterrupted);

  // An independent reader agrees: each message once, byte for byte.
  const std::string script =
      std::string(QUILLSORT_SOURCE_DIR) + "/hosts/mail/testdata/count_markers.py";
  const std::string command = std::string(QUILLSORT_PYTHON3) + " " + script + " " +
                              (m_root / "work").string() + " " + (m_root / "reference").string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

INSTANTIATE_TEST_SUITE_P(Seeds, MaildirCrashTest, ::testing::Values(11u, 2024u, 90210u));

}  // namespace
