// The new-mail watcher: when it takes the arrivals it has seen (decided with explicit times), and
// the watcher itself over a real Maildir tree, in this process, where arrivals are delivered as a
// delivery agent does and the batches it reports are collected.

#include "hosts/mail/new_mail_watcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/mail/maildir_test_support.h"

namespace {

using namespace maildir_testing;
using namespace std::chrono_literals;
using mail_host::ArrivalGrouping;
using mail_host::NewMailWatcher;
using Clock = ArrivalGrouping::Clock;

mail_host::WatcherSettings groupingSettings() {
  mail_host::WatcherSettings settings;
  settings.quietPeriod = 5ms;
  settings.longestWait = 20ms;
  settings.largestBatch = 500;
  return settings;
}

// Given arrivals seen at the times of a case (milliseconds from a start), expect them due at
// the case's time, measured from the same start.
TEST(ArrivalGroupingTest, WaitingArrivalsAreDueAfterAQuietPeriodOrTheLongestWait) {
  struct Seen {
    std::size_t count;
    int sinceMs;
    int seenMs;
  };
  struct Case {
    const char* name;
    std::vector<Seen> seen;
    std::optional<int> dueMs;
  };
  std::vector<Seen> steady;  // one a millisecond, never quiet
  for (int ms = 0; ms < 40; ++ms) steady.push_back({1, ms, ms});
  const Case cases[] = {
      {"a lone arrival after an idle time", {{1, 0, 0}}, 5},
      {"a second arrival soon after restarts the quiet period", {{1, 0, 0}, {1, 3, 3}}, 8},
      {"arrivals that keep coming wait for the first one's longest wait", steady, 20},
      {"a full batch is due at once", {{500, 0, 0}}, 0},
      {"one short of a full batch waits for quiet", {{499, 0, 0}}, 5},
      {"a batch fills up over several readings", {{300, 0, 0}, {200, 1, 1}}, 0},
      {"arrivals during a long report have waited since it began", {{1, -30, 0}}, -10},
      {"arrivals during a short report still get a quiet period", {{1, -2, 0}}, 5},
      {"a reading of no arrivals leaves nothing waiting", {{0, 0, 0}}, std::nullopt},
  };
  const Clock::time_point start{10s};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ArrivalGrouping grouping(groupingSettings());
    for (const auto& seen : testCase.seen) {
      grouping.arrived(seen.count, start + std::chrono::milliseconds(seen.sinceMs),
                       start + std::chrono::milliseconds(seen.seenMs));
    }
    if (!testCase.dueMs) {
      EXPECT_FALSE(grouping.waiting());
      EXPECT_FALSE(grouping.dueAt());
      continue;
    }
    const auto due = start + std::chrono::milliseconds(*testCase.dueMs);
    ASSERT_TRUE(grouping.dueAt());
    EXPECT_EQ(*grouping.dueAt(), due);
    EXPECT_FALSE(grouping.isDue(due - 1ms));
    EXPECT_TRUE(grouping.isDue(due));
    grouping.taken();
    EXPECT_FALSE(grouping.waiting());
    EXPECT_FALSE(grouping.isDue(due + 1h));
  }
}

// The first message after an idle time is the one a person waits for: by default it is taken
// within a few milliseconds, and one of a steady stream of arrivals soon after.
TEST(ArrivalGroupingTest, DefaultsNeverHoldAnArrivalLong) {
  const Clock::time_point start{10s};
  ArrivalGrouping lone({});
  lone.arrived(1, start, start);
  ASSERT_TRUE(lone.dueAt());
  EXPECT_LE(*lone.dueAt() - start, 10ms);

  ArrivalGrouping stream({});
  for (int ms = 0; ms < 1000; ++ms) {
    const auto at = start + std::chrono::milliseconds(ms);
    stream.arrived(1, at, at);
  }
  ASSERT_TRUE(stream.dueAt());
  EXPECT_LE(*stream.dueAt() - start, 50ms);
}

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
    mail_host::WatcherSettings settings;
    settings.quietPeriod = std::chrono::milliseconds(50);
    settings.largestBatch = largestBatch;
    return makeWatcher(reports.report(), settings);
  }
  std::unique_ptr<NewMailWatcher> makeWatcher(NewMailWatcher::Report report,
                                              mail_host::WatcherSettings settings) {
    m_library = std::make_shared<maildir::MaildirLibrary>(configWithWork());
    auto inbox = std::dynamic_pointer_cast<maildir::MaildirMailbox>(
        m_library->mailAccounts().at(0)->primaryMailboxUid());
    return std::make_unique<NewMailWatcher>(
        m_library, std::vector<std::shared_ptr<maildir::MaildirMailbox>>{inbox}, std::move(report),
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

// Given quiet periods and a longest wait far longer than the test, expect a burst taken as soon
// as a full batch waits, in batches no larger than the cap.
TEST_F(NewMailWatcherTest, FullBatchIsTakenWithoutWaitingForQuiet) {
  Reports reports;
  mail_host::WatcherSettings settings;
  settings.quietPeriod = 10min;
  settings.longestWait = 10min;
  settings.largestBatch = 10;
  auto watcher = makeWatcher(reports.report(), settings);
  watcher->start();
  for (int i = 0; i < 25; ++i) deliverByRename(work(), "m" + std::to_string(i), "burst");
  const auto batches = reports.waitFor(10);
  watcher->stop();
  watcher->join();

  std::size_t reported = 0;
  for (const auto& batch : batches) {
    EXPECT_LE(batch.size(), 10U);
    reported += batch.size();
  }
  EXPECT_GE(reported, 10U) << "a full batch waited for the quiet period";
}

// Given a report that is still running when more mail arrives, expect the reports one after the
// other, never two at once, and what arrived meanwhile reported together as the next batch.
TEST_F(NewMailWatcherTest, ArrivalsDuringAReportJoinTheNextBatch) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inReport = false;
  bool released = false;
  bool overlapped = false;
  std::vector<std::vector<std::string>> batches;
  auto watcher = makeWatcher(
      [&](const mailhost::Batch& batch) {
        std::unique_lock lock(mutex);
        overlapped = overlapped || inReport;
        inReport = true;
        std::vector<std::string> subjects;
        for (const auto& message : *batch) subjects.push_back(message->subject().value_or("?"));
        batches.push_back(std::move(subjects));
        changed.notify_all();
        // The first report lasts until the test has delivered the rest.
        changed.wait_for(lock, 10s, [&] { return released; });
        inReport = false;
      },
      {});
  watcher->start();
  deliverByRename(work(), "a", "first");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !batches.empty(); }));
  }
  for (const char* name : {"b", "c", "d"}) deliverByRename(work(), name, name);
  {
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return batches.size() >= 2; }));
  }
  watcher->stop();
  watcher->join();

  const std::lock_guard lock(mutex);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"first"}, {"b", "c", "d"}}));
}

}  // namespace
