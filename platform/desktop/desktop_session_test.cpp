#include "platform/desktop/desktop_session.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/test_support/stub_services.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"

namespace {

using platform::desktop::DesktopLockState;

class DesktopLockStateTest : public desktop_testing::PrivateBusTest {
 protected:
  // Records the lock states the host's handler is told of, in order, and checks that the
  // application has each state before its handler hears of it.
  DesktopLockState::ChangedHandler handler() {
    return [this](bool locked) {
      EXPECT_EQ(platform::application().isDeviceLocked(), locked) << "set before the handler";
      m_record.record(locked);
    };
  }

  desktop_testing::HandlerCalls<bool> m_record;
};

TEST_F(DesktopLockStateTest, ScreenSaverFeedsTheApplicationAndReportsOnlyRealChanges) {
  // Given a locked screen at start, expect the application locked without a report; then each
  // ActiveChanged that differs from the application's state is applied and reported, while one
  // that agrees with a state set by hand is not.
  desktop_testing::StubScreenSaver screenSaver(m_bus->address(), true);
  testing_support::MainLoopThread loop;
  auto lockState = DesktopLockState::create({m_bus->address(), m_bus->address()}, handler());
  ASSERT_TRUE(lockState);
  EXPECT_EQ(lockState->source(), DesktopLockState::Source::ScreenSaver);
  EXPECT_TRUE(m_application->isDeviceLocked());

  screenSaver.setActive(false);
  EXPECT_EQ(m_record.waitFor(1), std::vector{false});
  EXPECT_FALSE(m_application->isDeviceLocked());

  loop.runOnMain([&] { m_application->setDeviceLocked(true); });
  screenSaver.setActive(true);
  screenSaver.setActive(false);
  EXPECT_EQ(m_record.waitFor(2), (std::vector{false, false}));
  EXPECT_FALSE(m_application->isDeviceLocked());
}

TEST_F(DesktopLockStateTest, LoginManagerServesWhenTheSessionHasNoScreenSaver) {
  // The private bus stands in for the system bus too; it has no screen saver.
  desktop_testing::StubLoginManager login(m_bus->address(), false);
  testing_support::MainLoopThread loop;
  auto lockState = DesktopLockState::create({m_bus->address(), m_bus->address()}, handler());
  ASSERT_TRUE(lockState);
  EXPECT_EQ(lockState->source(), DesktopLockState::Source::LoginManager);
  EXPECT_FALSE(m_application->isDeviceLocked());

  login.setLocked(true);
  EXPECT_EQ(m_record.waitFor(1), std::vector{true});
  EXPECT_TRUE(m_application->isDeviceLocked());
}

TEST_F(DesktopLockStateTest, NeitherServiceGivesNothingAndOneLine) {
  testing_support::LogCapture log;
  m_application->setDeviceLocked(true);
  auto lockState = DesktopLockState::create(
      {m_bus->address(), "unix:path=/nonexistent/quillsort-bus"}, handler());
  EXPECT_FALSE(lockState);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Quillsort: No desktop lock state (screen saver: "))
      << log.lines()[0];
  EXPECT_TRUE(m_application->isDeviceLocked()) << "the state set by hand stays";
}

}  // namespace
