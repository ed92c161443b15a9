// The new-mail watcher over a real Maildir tree, in this process: arrivals are delivered as a
// delivery agent does and the batches it reports are collected.

#include "hosts/mail/new_mail_watcher.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/mail/maildir_test_support.h"

namespace {

using namespace maildir_testing;
using mail_host::NewMailWatcher;

// The batches a watcher reported, as the subjects of their messages.
class Reports {
 public:
  NewMailWatcher::Report report() {
    return [this](const mailhost::Batch& batch) {
      std::vector<std::string> subjects;
      for (const auto& message : *batch) subjects.push_back(message->subject().value_or("?"));
      const std::lock_guard lock(m_mutex);
      m_batches.push_back(std::move(subjects));
    };
  }
  // Waits (at most ten seconds) until `count` messages were reported; answers the batches.
  std::vector<std::vector<std::string>> waitFor(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        const std::lock_guard lock(m_mutex);
        std::size_t total = 0;
        for (const auto& batch : m_batches) total += batch.size();
        if (total >= count || std::chrono::steady_clock::now() > deadline) return m_batches;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<std::vector<std::string>> m_batches;
};

std::string messageWithSubject(const std::string& subject) {
  return "From: Ann <ann@example.com>\nTo: bob@example.com\nSubject: " + subject + "\n\nBody.\n";
}

// Delivers as a delivery agent does: written to tmp/, then renamed into new/.
void deliverByRename(const fs::path& maildir, const std::string& name, const std::string& subject) {
  deliver(maildir, "tmp", name, messageWithSubject(subject));
  fs::rename(maildir / "tmp" / name, maildir / "new" / name);
}

class NewMailWatcherTest : public MaildirTest {
 protected:
  std::unique_ptr<NewMailWatcher> makeWatcher(Reports& reports, std::size_t largestBatch) {
    m_library = std::make_shared<maildir::MaildirLibrary>(configWithWork());
    auto inbox = std::dynamic_pointer_cast<maildir::MaildirMailbox>(
        m_library->mailAccounts().at(0)->primaryMailboxUid());
    mail_host::WatcherSettings settings;
    settings.quietPeriod = std::chrono::milliseconds(50);
    settings.largestBatch = largestBatch;
    return std::make_unique<NewMailWatcher>(
        m_library, std::vector<std::shared_ptr<maildir::MaildirMailbox>>{inbox}, reports.report(),
        settings);
  }

 private:
  std::shared_ptr<maildir::MaildirLibrary> m_library;
};

// Given 250 messages waiting from before the start and 250 more delivered while it watches,
// with at most 100 per batch, expect every message reported once, in batches of at most 100,
// and all of them taken to cur/.
TEST_F(NewMailWatcherTest, BurstIsReportedInBoundedBatchesEachMessageOnce) {
  for (int i = 0; i < 250; ++i)
    deliverByRename(work(), "old" + std::to_string(i), "old " + std::to_string(i));
  Reports reports;
  auto watcher = makeWatcher(reports, 100);
  watcher->start();
  for (int i = 0; i < 250; ++i)
    deliverByRename(work(), "new" + std::to_string(i), "new " + std::to_string(i));
  const auto batches = reports.waitFor(500);
  watcher->stop();
  watcher->join();

  std::multiset<std::string> subjects;
  for (const auto& batch : batches) {
    EXPECT_LE(batch.size(), 100U);
    EXPECT_FALSE(batch.empty());
    subjects.insert(batch.begin(), batch.end());
  }
  EXPECT_EQ(subjects.size(), 500U);
  EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), 500U) << "duplicates";
  EXPECT_TRUE(filesIn(work() / "new").empty());
  EXPECT_EQ(filesIn(work() / "cur").size(), 500U);
}

// A file written straight into new/ is left alone while it is open, so its half-written header
// is never read; it is taken once it is closed.
TEST_F(NewMailWatcherTest, FileStillBeingWrittenInNewWaitsUntilClosed) {
  Reports reports;
  auto watcher = makeWatcher(reports, 500);
  watcher->start();
  // The watches are set up on the watcher's thread; an arrival before them is taken by its
  // first listing, so wait for that listing to pass with an arrival of its own.
  deliverByRename(work(), "first", "first");
  ASSERT_EQ(reports.waitFor(1).size(), 1U);

  std::FILE* writing = std::fopen((work() / "new" / "writing").c_str(), "w");
  ASSERT_NE(writing, nullptr);
  std::fputs("From: Ann <ann@example.com>\nSubj", writing);
  std::fflush(writing);
  deliverByRename(work(), "renamed", "renamed");
  auto batches = reports.waitFor(2);
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[1], std::vector<std::string>{"renamed"});
  EXPECT_EQ(filesIn(work() / "new"), std::vector<std::string>{"writing"});

  std::fputs("ect: complete\n\nBody.\n", writing);
  std::fclose(writing);
  batches = reports.waitFor(3);
  ASSERT_EQ(batches.size(), 3U);
  EXPECT_EQ(batches[2], std::vector<std::string>{"complete"});
}

}  // namespace
