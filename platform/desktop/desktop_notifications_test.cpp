#include "platform/desktop/desktop_notifications.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/desktop/test_support/private_bus.h"
#include "platform/desktop/test_support/stub_services.h"
#include "testing/application_guard.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"

namespace {

using desktop_testing::kBusWait;
using desktop_testing::PrivateBus;
using desktop_testing::StubNotificationServer;
using platform::LocalNotification;
using platform::desktop::DesktopNotifications;

LocalNotification notificationFor(std::int64_t libraryID, const std::string& body) {
  return LocalNotification{body, {{"QuillsortNotification_libraryID", libraryID}}};
}

// What the host's opened handler saw, and on which thread.
struct OpenedRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LocalNotification> opened;
  std::vector<std::thread::id> threads;

  DesktopNotifications::OpenedHandler handler() {
    return [this](const LocalNotification& notification) {
      std::lock_guard lock(mutex);
      opened.push_back(notification);
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  std::vector<LocalNotification> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kBusWait, [&] { return opened.size() >= count; });
    return opened;
  }
};

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    m_bus.emplace();
  }

  // A bridge on the private bus, installed on the test's application.
  std::shared_ptr<DesktopNotifications> installBridge(
      DesktopNotifications::OpenedHandler opened = {}) {
    auto bridge = DesktopNotifications::create({m_bus->address(), {}}, std::move(opened));
    if (bridge) DesktopNotifications::install(bridge, *m_application);
    return bridge;
  }

  std::optional<PrivateBus> m_bus;
  std::shared_ptr<platform::Application> m_application = std::make_shared<platform::Application>();
  testing_support::ApplicationGuard m_guard{m_application};
  testing_support::LogCapture m_log;
};

TEST_F(DesktopNotificationsTest, PresentedNotificationReachesTheServerWithActionsOnlyWhenOffered) {
  const struct {
    const char* name;
    bool serverHasActions;
    std::vector<std::string> expectedActions;
  } cases[] = {
      {"server with actions", true, {"default", "Open"}},
      {"server without actions", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubNotificationServer server(m_bus->address(), c.serverHasActions);
    auto bridge = installBridge();
    ASSERT_TRUE(bridge);
    m_application->presentLocalNotificationNow(notificationFor(7, "Ann: Lunch?"));

    const auto received = server.waitForNotifications(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].applicationName, "Quillsort");
    EXPECT_EQ(received[0].summary, "Quillsort");
    EXPECT_EQ(received[0].body, "Ann: Lunch?");
    EXPECT_EQ(received[0].actions, c.expectedActions);
    m_application->cancelAllLocalNotifications();
    EXPECT_EQ(server.waitForClosed(1).size(), 1u);
    EXPECT_TRUE(m_log.lines().empty());
  }
}

TEST_F(DesktopNotificationsTest, ClickingDefaultOpensThatNotificationOnTheMainThread) {
  // Given two notifications on the desktop, clicks that are not ours or not "default" are
  // ignored, and a click on the second reports exactly that one, once, on the main loop.
  StubNotificationServer server(m_bus->address(), true);
  testing_support::MainLoopThread loop;
  OpenedRecord record;
  auto bridge = installBridge(record.handler());
  ASSERT_TRUE(bridge);
  m_application->presentLocalNotificationNow(notificationFor(1, "first"));
  m_application->presentLocalNotificationNow(notificationFor(2, "second"));
  const auto received = server.waitForNotifications(2);
  ASSERT_EQ(received.size(), 2u);
  ASSERT_TRUE(bridge->TEST_waitForReplies(kBusWait));

  server.invokeAction(received[1].id, "reply");
  server.invokeAction(received[1].id + 100, "default");
  server.invokeAction(received[1].id, "default");

  const auto opened = record.waitFor(1);
  loop.drain();
  ASSERT_EQ(record.waitFor(1).size(), 1u);
  EXPECT_EQ(opened[0], notificationFor(2, "second"));
  EXPECT_EQ(record.threads[0], loop.loopThreadId());
}

TEST_F(DesktopNotificationsTest, WithdrawingClosesWhatTheDesktopStillShows) {
  // Given two notifications of which the user dismissed the first, withdrawing them closes only
  // the second, and a click on the dismissed one no longer opens it.
  StubNotificationServer server(m_bus->address(), true);
  testing_support::MainLoopThread loop;
  OpenedRecord record;
  auto bridge = installBridge(record.handler());
  ASSERT_TRUE(bridge);
  m_application->presentLocalNotificationNow(notificationFor(1, "first"));
  m_application->presentLocalNotificationNow(notificationFor(2, "second"));
  const auto received = server.waitForNotifications(2);
  ASSERT_EQ(received.size(), 2u);
  ASSERT_TRUE(bridge->TEST_waitForReplies(kBusWait));

  server.dismiss(received[0].id);
  server.invokeAction(received[0].id, "default");
  server.invokeAction(received[1].id, "default");
  ASSERT_EQ(record.waitFor(1).size(), 1u);
  loop.drain();
  EXPECT_EQ(record.opened, std::vector{notificationFor(2, "second")});

  m_application->cancelAllLocalNotifications();
  const auto closed = server.waitForClosed(1);
  ASSERT_TRUE(bridge->TEST_waitForReplies(kBusWait));
  EXPECT_EQ(closed, std::vector{received[1].id});

  // After the withdrawal the same text is a new notification again.
  m_application->presentLocalNotificationNow(notificationFor(1, "first"));
  ASSERT_EQ(server.waitForNotifications(3).size(), 3u);
}

TEST_F(DesktopNotificationsTest, NotificationsPresentedBeforeInstallingAreShownToo) {
  StubNotificationServer server(m_bus->address(), false);
  m_application->presentLocalNotificationNow(notificationFor(3, "earlier"));
  auto bridge = installBridge();
  ASSERT_TRUE(bridge);
  const auto received = server.waitForNotifications(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "earlier");
}

TEST_F(DesktopNotificationsTest, WithoutAServerLogsOnceAndUsesOneThatStartsLater) {
  auto bridge = installBridge();
  ASSERT_TRUE(bridge) << "the bus is there, only the server is missing";
  for (int i = 0; i < 3; ++i) {
    m_application->presentLocalNotificationNow(notificationFor(i, "unseen"));
    ASSERT_TRUE(bridge->TEST_waitForReplies(kBusWait));
  }
  m_application->cancelAllLocalNotifications();
  ASSERT_TRUE(bridge->TEST_waitForReplies(kBusWait));
  ASSERT_EQ(m_log.lines().size(), 1u);
  EXPECT_TRUE(m_log.lines()[0].starts_with("Quillsort: No desktop notification server: "))
      << m_log.lines()[0];
  EXPECT_EQ(m_application->presentationHistory().size(), 3u) << "the application keeps them";

  StubNotificationServer server(m_bus->address(), true);
  m_application->presentLocalNotificationNow(notificationFor(9, "seen"));
  const auto received = server.waitForNotifications(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "seen");
  EXPECT_EQ(m_log.lines().size(), 1u);
}

TEST(DesktopNotificationsWithoutBus, UnreachableBusGivesNoBridgeAndOneLine) {
  testing_support::LogCapture log;
  auto bridge = DesktopNotifications::create({"unix:path=/nonexistent/quillsort-bus", {}}, {});
  EXPECT_FALSE(bridge);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Quillsort: No session bus for desktop notifications: "))
      << log.lines()[0];
}

}  // namespace
