/*
 * Installs a clock frozen at one instant, checks that the process-wide clock reports it, and
 * finally reinstalls the earlier clock.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(TimePoint at) : m_at(at) {}
  TimePoint now() const override { return m_at; }

 private:
  TimePoint m_at;
};

TEST(Clock, InstalledClockIsUsedAndNullRestoresSystemClock) {
  const auto at = platform::Clock::TimePoint(std::chrono::hours(24 * 365));
  auto previous = platform::setClock(std::make_shared<FixedClock>(at));
  EXPECT_EQ(platform::clock().now(), at);
  platform::setClock(nullptr);
  // The frozen instant is 365 days after the epoch, so a reading 40 years later must come from
  // elsewhere.
  EXPECT_GT(platform::clock().now(), at + std::chrono::hours(24 * 365 * 40));
  platform::setClock(previous);
}

}  // namespace
