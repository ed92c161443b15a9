// File-system faults under the library's copies and moves: a full destination, a read-only
// destination or source, and a destination folder removed while a batch is carried out. In each,
// a message that could not be copied or moved stays where it was, the failure is raised as
// platform::Exception, and the rest of the batch is carried out. The same faults are then met by
// a batch the engine runs over the library, where the failure becomes the engine's log line.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "hosts/mail/maildir_library.h"
#include "hosts/mail/maildir_test_support.h"
#include "hosts/mail/mount_guard_test_support.h"
#include "mail/driver.h"
#include "platform/exception.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/rule_builders.h"

namespace {

using maildir::MaildirLibrary;
using maildir_testing::contentOf;
using maildir_testing::deliver;
using maildir_testing::filesIn;
using maildir_testing::MaildirTest;
using maildir_testing::makeMaildir;
using maildir_testing::MountGuard;
using testing_support::actionOf;
using testing_support::folderAction;
using testing_support::ruleSetWith;
using testing_support::ruleWith;
using testing_support::textCondition;
namespace fs = std::filesystem;

std::string messageText(int number, std::size_t size, const std::string& topic = "fault") {
  std::string text =
      "From: a@example.com\nSubject: " + topic + " " + std::to_string(number) + "\n\n";
  text.resize(size, 'x');
  return text + "\n";
}

// The failure `work` raises, as the engine's log line shows it ("name: reason"), or "" when it
// raises none.
template <typename Work>
std::string failureOf(Work work) {
  try {
    work();
  } catch (const platform::Exception& failure) {
    return failure.name() + ": " + failure.reason();
  }
  return "";
}

// The texts of the files in `folder`, in name order.
std::vector<std::string> textsIn(const fs::path& folder) {
  std::vector<std::string> texts;
  for (const std::string& name : filesIn(folder)) texts.push_back(contentOf(folder / name));
  return texts;
}

// Short stand-ins for message texts, so that a failure shows which messages differ rather than
// megabytes of them: the subject line, the size and a hash of all the bytes.
std::vector<std::string> fingerprints(const std::vector<std::string>& texts) {
  std::vector<std::string> shown;
  for (const std::string& text : texts) {
    const auto subject = text.find("Subject: ");
    const std::string line = subject == std::string::npos
                                 ? ""
                                 : text.substr(subject, text.find('\n', subject) - subject);
    shown.push_back(line + ", " + std::to_string(text.size()) + " bytes, #" +
                    std::to_string(std::hash<std::string>{}(text)));
  }
  return shown;
}

// Removes a Maildir folder, from a thread of its own, as soon as the first message arrives in its
// cur/: the folder goes while the batch that fills it is still running. It is first renamed to
// `graveyard` (a free path on the same file system, outside any account), so that it vanishes
// from its place at once; deleting it file by file would race with the batch, which could keep
// refilling cur/ and leave the folder there after all.
class RemovalOnFirstArrival {
 public:
  RemovalOnFirstArrival(const fs::path& folder, const fs::path& graveyard)
      : m_watch(::inotify_init1(IN_CLOEXEC)),
        m_watching(m_watch >= 0 && ::inotify_add_watch(m_watch, (folder / "cur").c_str(),
                                                       IN_MOVED_TO | IN_CREATE) >= 0),
        m_remover([this, folder, graveyard] {
          pollfd ready{m_watch, POLLIN, 0};
          if (m_watching && ::poll(&ready, 1, 20'000) == 1) {
            std::error_code error;
            fs::rename(folder, graveyard, error);
            m_removed = !error;
            fs::remove_all(graveyard, error);
          }
        }) {}
  ~RemovalOnFirstArrival() {
    if (m_remover.joinable()) m_remover.join();
    if (m_watch >= 0) ::close(m_watch);
  }
  RemovalOnFirstArrival(const RemovalOnFirstArrival&) = delete;
  RemovalOnFirstArrival& operator=(const RemovalOnFirstArrival&) = delete;

  // Waits for the thread; whether it removed the folder.
  bool join() {
    if (m_remover.joinable()) m_remover.join();
    return m_removed;
  }

 private:
  const int m_watch;
  const bool m_watching;
  std::atomic<bool> m_removed = false;
  std::thread m_remover;
};

class MaildirFaultsTest : public MaildirTest {
 protected:
  // Delivers the inbox messages (one per size, subjects "<topic> 0", "<topic> 1", ...) and
  // answers their texts. Their files sort after those of the `first` messages delivered before.
  std::vector<std::string> deliverInbox(const std::vector<std::size_t>& sizes,
                                        const std::string& topic = "fault", std::size_t first = 0) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      texts.push_back(messageText(static_cast<int>(i), sizes[i], topic));
      deliver(work(), "cur", std::to_string(1600000000 + first + i) + ".M1P1Q1.host:2,",
              texts.back());
    }
    return texts;
  }

  // The texts of the inbox's files, in name order.
  [[nodiscard]] std::vector<std::string> inboxTexts() const { return textsIn(work() / "cur"); }

  // A Maildir++ folder `name` of the work account, made before the library opens.
  fs::path folder(const std::string& name) const {
    const fs::path path = makeMaildir(work() / ("." + name));
    std::ofstream(path / "maildirfolder");
    return path;
  }
};

TEST_F(MaildirFaultsTest, AFullDestinationTakesWhatFitsAndTheRestStaysBehind) {
  struct Case {
    const char* name;
    bool move;
  };
  for (const Case c : {Case{"copy", false}, Case{"move", true}}) {
    SCOPED_TRACE(c.name);
    // Given a 256 KiB file system as the destination and a batch whose middle message is 1 MiB,
    // expect the small ones carried out and the large one left in the inbox, nothing in tmp/.
    const fs::path full = work() / ".Full";
    fs::create_directories(full);
    const auto mount = MountGuard::tmpfs(full, 256 * 1024);
    if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and a mount namespace)";
    folder("Full");
    const auto texts = deliverInbox({2'000, 1 << 20, 3'000});
    {
      MaildirLibrary library(configWithWork());
      const auto account = library.mailAccounts().front();
      const auto found = library.messagesIn(*account->primaryMailboxUid());
      const mailhost::MessageList batch(found.begin(), found.end());
      const auto destination = account->mailboxUidForURL("maildir://work/Full");
      ASSERT_NE(destination, nullptr);
      const std::string failure = failureOf(
          [&] { library.copyMessages(batch, *destination, false, c.move, false, nullptr); });
      EXPECT_TRUE(failure.starts_with("MaildirWriteError: ")) << failure;
      EXPECT_TRUE(failure.ends_with(": No space left on device")) << failure;
    }
    EXPECT_EQ(filesIn(full / "cur").size(), 2u);
    EXPECT_EQ(filesIn(full / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(inboxTexts(), c.move ? std::vector<std::string>{texts[1]} : texts);
    for (const std::string& name : filesIn(work() / "cur")) fs::remove(work() / "cur" / name);
  }
}

TEST_F(MaildirFaultsTest, AReadOnlyFolderRefusesEveryMessageAndLosesNone) {
  struct Case {
    const char* name;
    // The read-only folder is the destination (else the source of a move across file systems).
    bool readOnlyDestination;
    bool move;
  };
  const Case cases[] = {
      {"copy into it", true, false},
      {"move into it", true, true},
      // Regression: the copy on the other file system was kept when the source could not be
      // removed, leaving the message in both places.
      {"move out of it to another file system", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Given two messages in Src and the read-only folder mounted, expect the move or copy to fail
    // for both with the system's reason, and each message only in Src, with nothing left in Dst.
    fs::remove_all(root() / "other");
    const fs::path source = folder("Src");
    const fs::path other = root() / "other";
    fs::create_directories(other);
    const auto otherFileSystem = MountGuard::tmpfs(other, 16 << 20);
    if (!otherFileSystem) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    // The destination is a folder of a second account on the tmpfs.
    auto config = configWithWork();
    maildir::AccountConfig second;
    second.name = "other";
    second.path = makeMaildir(other);
    config.accounts.push_back(second);
    const std::string texts[] = {messageText(1, 5'000), messageText(2, 70'000)};
    for (int i = 0; i < 2; ++i) {
      deliver(source, "cur", "170000000" + std::to_string(i) + ".M1P1Q1.host:2,S", texts[i]);
    }
    const auto readOnly = MountGuard::readOnly(c.readOnlyDestination ? other : source);
    if (!readOnly) GTEST_SKIP() << "cannot make a read-only bind mount here";
    {
      MaildirLibrary library(config);
      const auto from = library.mailAccounts()[0]->mailboxUidForURL("maildir://work/Src");
      const auto to = library.mailAccounts()[1]->primaryMailboxUid();
      ASSERT_NE(from, nullptr);
      const auto found = library.messagesIn(*from);
      const mailhost::MessageList batch(found.begin(), found.end());
      ASSERT_EQ(batch.size(), 2u);
      const std::string failure =
          failureOf([&] { library.copyMessages(batch, *to, false, c.move, false, nullptr); });
      EXPECT_TRUE(failure.starts_with("MaildirWriteError: ")) << failure;
      EXPECT_TRUE(failure.ends_with(": Read-only file system (2 of 2 messages failed)")) << failure;
    }
    const auto left = filesIn(source / "cur");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(contentOf(source / "cur" / left[0]), texts[0]);
    EXPECT_EQ(contentOf(source / "cur" / left[1]), texts[1]);
    EXPECT_EQ(filesIn(other / "cur"), std::vector<std::string>{});
    EXPECT_EQ(filesIn(other / "tmp"), std::vector<std::string>{});
  }
}

TEST_F(MaildirFaultsTest, AFolderRemovedDuringABatchStopsOnlyWhatWasNotYetThere) {
  struct Case {
    const char* name;
    bool move;
  };
  for (const Case c : {Case{"copy", false}, Case{"move", true}}) {
    SCOPED_TRACE(c.name);
    // Given 150 inbox messages and a thread that removes the destination as soon as the first
    // message arrives in it, expect some messages refused, each refused one still in the inbox
    // with its bytes, and (for a move) none of the others left behind.
    std::vector<std::size_t> sizes(150, 20'000);
    const auto texts = deliverInbox(sizes);
    const fs::path gone = folder("Gone");
    MaildirLibrary library(configWithWork());
    const auto account = library.mailAccounts().front();
    const auto found = library.messagesIn(*account->primaryMailboxUid());
    const mailhost::MessageList batch(found.begin(), found.end());
    const auto destination = account->mailboxUidForURL("maildir://work/Gone");
    ASSERT_NE(destination, nullptr);

    RemovalOnFirstArrival removal(gone, root() / "removed");
    mailhost::MessageList unsuccessful;
    library.copyMessages(batch, *destination, false, c.move, false, &unsuccessful);

    ASSERT_TRUE(removal.join());
    EXPECT_FALSE(unsuccessful.empty()) << "the batch ended before the folder was removed";
    EXPECT_LT(unsuccessful.size(), batch.size());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const bool refused = std::any_of(unsuccessful.begin(), unsuccessful.end(),
                                       [&](const auto& m) { return m->isEqual(*batch[i]); });
      if (!c.move || refused) expected.push_back(texts[i]);
    }
    EXPECT_EQ(inboxTexts(), expected);
    for (const std::string& name : filesIn(work() / "cur")) fs::remove(work() / "cur" / name);
  }
}

// The same faults met by a batch the engine runs over the real library: the driver evaluates the
// rules, merges what they ask for and carries it out, so a failing copy or move is logged with its
// own line and the rest of the batch still follows.

enum class Fault { FullFileSystem, ReadOnlyFolder, FolderRemoved };

class MaildirEngineFaultsTest : public MaildirFaultsTest {
 protected:
  struct Run {
    // The descriptions of the inbox's messages, in batch order.
    std::vector<std::string> descriptions;
    std::vector<std::string> log;
  };

  void SetUp() override {
    MaildirFaultsTest::SetUp();
    resetDriverState();
  }
  void TearDown() override {
    resetDriverState();
    MaildirFaultsTest::TearDown();
  }

  static void resetDriverState() {
    driverState().withRuleSetLock(
        [](QuillsortDriverState::Guarded& guarded) { guarded = QuillsortDriverState::Guarded{}; });
  }

  // Opens the library on the work account, installs it as the process's, and has the driver
  // process the whole inbox as one batch reported by the library's store under `rules`.
  Run runBatch(const std::shared_ptr<Quillsort>& rules) {
    const auto library = std::make_shared<MaildirLibrary>(configWithWork());
    testing_support::MailLibraryGuard installed(library);
    const auto found = library->messagesIn(*library->mailAccounts().front()->primaryMailboxUid());
    const mailhost::MessageList batch(found.begin(), found.end());
    driverState().setCurrentRules(rules);
    testing_support::LogCapture log;
    processNewMessages(*library->store(), testing_support::batchOf(batch));
    Run run{{}, log.lines()};
    for (const auto& message : batch) run.descriptions.push_back(message->description());
    return run;
  }
};

// "(<message 1 ...>, <message 2 ...>)" for the first `count` descriptions.
std::string messageListText(const std::vector<std::string>& descriptions, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + descriptions[i];
  return "(" + text + ")";
}

std::string regexQuoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST_F(MaildirEngineFaultsTest, AFailingTransferIsLoggedAndTheBatchGoesOn) {
  struct Case {
    const char* name;
    Fault fault;
    const char* kind;
  };
  const Case cases[] = {
      {"copy to a full file system", Fault::FullFileSystem, "Copy to folder"},
      {"move to a full file system", Fault::FullFileSystem, "Move to folder"},
      {"copy to a read-only folder", Fault::ReadOnlyFolder, "Copy to folder"},
      {"move to a read-only folder", Fault::ReadOnlyFolder, "Move to folder"},
      {"copy to a folder removed meanwhile", Fault::FolderRemoved, "Copy to folder"},
      {"move to a folder removed meanwhile", Fault::FolderRemoved, "Move to folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Given an inbox whose first messages ("fault N") a rule sends to the faulty folder and whose
    // last two ("archive N") another rule flags and moves to Archive, expect one failure line for
    // the faulty group, the refused messages still in the inbox with their bytes, and the two
    // others flagged in Archive.
    fs::remove_all(work());
    fs::remove_all(root() / "index");
    makeMaildir(work());
    const bool move = std::string_view(c.kind) == "Move to folder";
    const char* faultyName = c.fault == Fault::FullFileSystem   ? "Full"
                             : c.fault == Fault::ReadOnlyFolder ? "Locked"
                                                                : "Gone";
    const fs::path faulty = work() / ("." + std::string(faultyName));
    std::unique_ptr<MountGuard> mount;
    std::vector<std::size_t> sizes;
    switch (c.fault) {
      case Fault::FullFileSystem:
        // The second message cannot fit in 256 KiB; the first can.
        fs::create_directories(faulty);
        mount = MountGuard::tmpfs(faulty, 256 * 1024);
        if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and a mount namespace)";
        sizes = {2'000, 1 << 20};
        break;
      case Fault::ReadOnlyFolder:
        sizes = {5'000, 70'000};
        break;
      case Fault::FolderRemoved:
        sizes.assign(150, 20'000);
        break;
    }
    folder(faultyName);
    folder("Archive");
    const auto faultyTexts = fingerprints(deliverInbox(sizes));
    const auto archiveTexts = fingerprints(deliverInbox({3'000, 4'000}, "archive", sizes.size()));
    if (c.fault == Fault::ReadOnlyFolder) {
      mount = MountGuard::readOnly(faulty);
      if (!mount) GTEST_SKIP() << "cannot make a read-only bind mount here";
    }
    std::optional<RemovalOnFirstArrival> removal;
    if (c.fault == Fault::FolderRemoved) removal.emplace(faulty, root() / "removed");

    const auto run = runBatch(ruleSetWith({
        ruleWith(
            "Faulty", {textCondition("Subject", "contains", "fault")},
            {folderAction(c.kind, "maildir://work", "maildir://work/" + std::string(faultyName))}),
        ruleWith("Archive", {textCondition("Subject", "contains", "archive")},
                 {actionOf("Mark as flagged"),
                  folderAction("Move to folder", "maildir://work", "maildir://work/Archive")}),
    }));
    if (removal) {
      ASSERT_TRUE(removal->join()) << "the folder was never removed";
    }

    // The original of every refused message is still in the inbox, unchanged; a copy leaves
    // every original there. Which messages a removed folder refuses depends on when it went, so
    // there the inbox keeps some of the batch's first messages, in their order.
    const auto inbox = fingerprints(inboxTexts());
    if (!move) {
      EXPECT_EQ(inbox, faultyTexts);
    } else if (c.fault == Fault::FullFileSystem) {
      EXPECT_EQ(inbox, std::vector<std::string>{faultyTexts[1]});
    } else if (c.fault == Fault::ReadOnlyFolder) {
      EXPECT_EQ(inbox, faultyTexts);
    } else {
      EXPECT_FALSE(inbox.empty()) << "the batch ended before the folder was removed";
      EXPECT_LT(inbox.size(), faultyTexts.size());
      auto next = faultyTexts.begin();
      for (const std::string& text : inbox) {
        next = std::find(next, faultyTexts.end(), text);
        ASSERT_NE(next, faultyTexts.end()) << "not an original of the batch, or out of order";
      }
    }
    const auto landed = fingerprints(textsIn(faulty / "cur"));
    if (c.fault == Fault::FullFileSystem) {
      EXPECT_EQ(landed, std::vector<std::string>{faultyTexts[0]});
    } else {
      EXPECT_EQ(landed, std::vector<std::string>{});
    }
    EXPECT_EQ(filesIn(faulty / "tmp"), std::vector<std::string>{});

    // The rest of the batch was carried out: both flagged and in Archive, and only there.
    // The names given in Archive need not sort in the order the messages came.
    const fs::path archive = work() / ".Archive" / "cur";
    auto archived = fingerprints(textsIn(archive));
    std::sort(archived.begin(), archived.end());
    EXPECT_EQ(archived, archiveTexts);
    for (const std::string& name : filesIn(archive)) {
      EXPECT_TRUE(name.ends_with(":2,F")) << name;
    }

    // One line, for the faulty group only, naming all its messages and the system's reason.
    const std::string what =
        move ? "Unable to move messages messages " : "Unable to copy messages ";
    std::string reason;
    switch (c.fault) {
      case Fault::FullFileSystem:
        reason =
            "write: " + regexQuoted((faulty / "tmp").string()) + "/[^/]+: No space left on device";
        break;
      case Fault::ReadOnlyFolder:
        reason = "[a-z]+: " + regexQuoted(faulty.string()) +
                 "/[^:]+: Read-only file system \\(2 of 2 messages failed\\)";
        break;
      case Fault::FolderRemoved:
        // The count of refused messages is checked below.
        reason = "[a-z]+: .+: No such file or directory( \\(([0-9]+) of 150 messages failed\\))?";
        break;
    }
    ASSERT_EQ(run.log.size(), 1u) << ::testing::PrintToString(run.log);
    const std::string line =
        "Quillsort: " + what + messageListText(run.descriptions, faultyTexts.size()) +
        " to mailbox <mailbox maildir://work/" + faultyName + ">: MaildirWriteError: ";
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(run.log[0], parts, std::regex(regexQuoted(line) + reason)))
        << run.log[0];
    if (c.fault == Fault::FolderRemoved) {
      // One refused message is reported without a count.
      const std::size_t refused = parts[2].matched ? std::stoul(parts[2].str()) : 1;
      EXPECT_GE(refused, 1u);
      EXPECT_LT(refused, faultyTexts.size());
      if (move) {
        EXPECT_EQ(refused, inbox.size());
      }
    }
  }
}

}  // namespace
