// File-system faults under the library's copies and moves: a full destination, a read-only
// destination or source, and a destination folder removed while a batch is carried out. In each,
// a message that could not be copied or moved stays where it was, the failure is raised as
// platform::Exception, and the rest of the batch is carried out.

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "hosts/mail/maildir_library.h"
#include "hosts/mail/maildir_test_support.h"
#include "hosts/mail/mount_guard_test_support.h"
#include "platform/exception.h"

namespace {

using maildir::MaildirLibrary;
using maildir_testing::contentOf;
using maildir_testing::deliver;
using maildir_testing::filesIn;
using maildir_testing::MaildirTest;
using maildir_testing::makeMaildir;
using maildir_testing::MountGuard;
namespace fs = std::filesystem;

std::string messageText(int number, std::size_t size) {
  std::string text = "From: a@example.com\nSubject: fault " + std::to_string(number) + "\n\n";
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

class MaildirFaultsTest : public MaildirTest {
 protected:
  // Delivers the inbox messages (one per size) and answers their texts.
  std::vector<std::string> deliverInbox(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      texts.push_back(messageText(static_cast<int>(i), sizes[i]));
      deliver(work(), "cur", std::to_string(1600000000 + i) + ".M1P1Q1.host:2,", texts.back());
    }
    return texts;
  }

  // The texts of the inbox's files, in name order.
  [[nodiscard]] std::vector<std::string> inboxTexts() const {
    std::vector<std::string> texts;
    for (const std::string& name : filesIn(work() / "cur")) {
      texts.push_back(contentOf(work() / "cur" / name));
    }
    return texts;
  }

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

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (gone / "cur").c_str(), IN_MOVED_TO | IN_CREATE), 0);
    std::atomic<bool> removed = false;
    std::thread remover([&] {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 20'000) == 1) {
        std::error_code ignored;
        fs::remove_all(gone, ignored);
        removed = true;
      }
    });
    mailhost::MessageList unsuccessful;
    library.copyMessages(batch, *destination, false, c.move, false, &unsuccessful);
    remover.join();
    ::close(watch);

    ASSERT_TRUE(removed);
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

}  // namespace
