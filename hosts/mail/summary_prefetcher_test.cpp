#include "hosts/mail/summary_prefetcher.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/mail/maildir_test_support.h"

namespace {

using maildir::SummaryPrefetcher;
using maildir_testing::MaildirTest;
namespace fs = std::filesystem;

std::string messageWithSubject(int number) {
  return "From: a@example.com\nSubject: number " + std::to_string(number) + "\n\nBody.\n";
}

TEST_F(MaildirTest, RequestedSummariesAreHandedOutOnceAsTheFilesRead) {
  // Given forty messages asked for and read by two workers, expect each one's own subject, once.
  SummaryPrefetcher prefetcher(2, 100);
  for (int i = 0; i < 40; ++i) {
    prefetcher.request(
        static_cast<std::uint32_t>(i),
        maildir_testing::deliver(work(), "cur", std::to_string(i), messageWithSubject(i)));
  }
  // Bounded by a watchdog rather than a fixed pause.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (prefetcher.TEST_read() < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(prefetcher.TEST_read(), 40u);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const auto summary = prefetcher.take(static_cast<std::uint32_t>(i));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->subject, "number " + std::to_string(i));
    EXPECT_EQ(prefetcher.take(static_cast<std::uint32_t>(i)), nullptr) << "handed out twice";
  }
  EXPECT_EQ(prefetcher.take(1000), nullptr);
  EXPECT_EQ(prefetcher.TEST_held(), 0u);
}

TEST_F(MaildirTest, AMessageNoWorkerStartedOnIsLeftToTheCaller) {
  SummaryPrefetcher idle(0, 10);
  idle.request(7, maildir_testing::deliver(work(), "cur", "seven", messageWithSubject(7)));
  EXPECT_EQ(idle.take(7), nullptr);
  EXPECT_EQ(idle.TEST_held(), 0u);
}

TEST_F(MaildirTest, APrefetcherHoldsNoMoreThanItsLimit) {
  // Given a limit of three and five requests nobody takes, expect the oldest parsed ones dropped
  // to make room (or the newest refused while all are queued): never more than three held.
  const fs::path path = maildir_testing::deliver(work(), "cur", "one", messageWithSubject(1));
  {
    SummaryPrefetcher prefetcher(1, 3);
    for (std::uint32_t id = 0; id < 5; ++id) prefetcher.request(id, path);
    EXPECT_LE(prefetcher.TEST_held(), 3u);
  }
  // Ending with requests still queued neither hangs nor waits for them.
  SummaryPrefetcher ending(1, 100);
  for (std::uint32_t id = 0; id < 50; ++id) ending.request(id, path);
}

}  // namespace
