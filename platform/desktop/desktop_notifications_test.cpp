/*
 * Runs the notification bridge against a stub server on a private bus, so both ends of the D-Bus
 * traffic can be checked. A test presents or withdraws notifications on the application object;
 * the installed bridge passes the change on from its bus thread, and the stub hands back what
 * arrived. Clicks travel the other way, from the stub through the bridge to the main loop, where
 * the opened handler records them. Since these steps cross threads, the tests wait for a count or
 * for the server's replies before they check a result.
 */
#include "platform/desktop/desktop_notifications.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/test_support/stub_services.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"

namespace {

using desktop_testing::HandlerCalls;
using desktop_testing::kBusWait;
using desktop_testing::StubNotificationServer;
using platform::LocalNotification;
using platform::desktop::DesktopNotifications;

// The ID goes into the user info, so two notifications with the same text still differ when
// compared.
LocalNotification notificationFor(std::int64_t libraryID, const std::string& body) {
  return LocalNotification{body, {{"QuillsortNotification_libraryID", libraryID}}};
}

class DesktopNotificationsTest : public desktop_testing::PrivateBusTest {
 protected:
  // A bridge on the private bus, installed on the test's application.
  std::shared_ptr<DesktopNotifications> installBridge(
      DesktopNotifications::OpenedHandler opened = {}) {
    auto bridge = DesktopNotifications::create({m_bus->address(), {}}, std::move(opened));
    // With no bus there is no bridge to install; the null is passed on for the caller to assert
    // on.
    if (bridge) DesktopNotifications::install(bridge, *m_application);
    return bridge;
  }

  testing_support::LogCapture m_log;
};

// Two notifications shown by a server that offers actions, through a bridge whose opened handler
// records what the host is told, with the main loop running.
class DesktopNotificationsWithTwoShown : public DesktopNotificationsTest {
 protected:
  void SetUp() override {
    DesktopNotificationsTest::SetUp();
    // A skip in the base SetUp does not end this function, so without the return the code below
    // would go on to use the bus.
    if (IsSkipped()) return;
    m_server.emplace(m_bus->address(), true);
    m_loop.emplace();
    m_bridge = installBridge(m_opened.handler());
    ASSERT_TRUE(m_bridge);
    m_application->presentLocalNotificationNow(notificationFor(1, "first"));
    m_application->presentLocalNotificationNow(notificationFor(2, "second"));
    m_received = m_server->waitForNotifications(2);
    ASSERT_EQ(m_received.size(), 2u);
    // The server's reply to each notification carries the id that later clicks and closings refer
    // to, so the bridge must have handled both replies before a test uses those ids.
    ASSERT_TRUE(m_bridge->TEST_waitForReplies(kBusWait));
  }

  // Members are destroyed in reverse order, so the bridge and its bus thread end while the loop
  // and the server still exist.
  std::optional<StubNotificationServer> m_server;
  std::optional<testing_support::MainLoopThread> m_loop;
  HandlerCalls<LocalNotification> m_opened;
  std::shared_ptr<DesktopNotifications> m_bridge;
  std::vector<StubNotificationServer::Received> m_received;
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
    // Server and bridge live for one pass only, which frees the service name for the next server.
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
    // Installing a bridge also shows what is already presented, so a notification left here would
    // reach the second pass's server as well.
    m_application->cancelAllLocalNotifications();
    EXPECT_EQ(server.waitForClosed(1).size(), 1u);
    EXPECT_TRUE(m_log.lines().empty());
  }
}

TEST_F(DesktopNotificationsWithTwoShown, ClickingDefaultOpensThatNotificationOnTheMainThread) {
  // Given two notifications on the desktop, clicks that are not ours or not "default" are
  // ignored, and a click on the second reports exactly that one, once, on the main loop.
  m_server->invokeAction(m_received[1].id, "reply");
  m_server->invokeAction(m_received[1].id + 100, "default");
  m_server->invokeAction(m_received[1].id, "default");

  const auto opened = m_opened.waitFor(1);
  // The ignored clicks were sent before the valid one. Draining the loop runs whatever else was
  // posted, so a wrong or repeated report would show in the count below.
  m_loop->drain();
  ASSERT_EQ(m_opened.waitFor(1).size(), 1u);
  EXPECT_EQ(opened[0], notificationFor(2, "second"));
  EXPECT_EQ(m_opened.threads()[0], m_loop->loopThreadId());
}

TEST_F(DesktopNotificationsWithTwoShown, WithdrawingClosesWhatTheDesktopStillShows) {
  // Given two notifications of which the user dismissed the first, withdrawing them closes only
  // the second, and a click on the dismissed one no longer opens it.
  m_server->dismiss(m_received[0].id);
  // The click on the dismissed notification goes first: once the second one is reported, a report
  // for the first would already have been posted.
  m_server->invokeAction(m_received[0].id, "default");
  m_server->invokeAction(m_received[1].id, "default");
  ASSERT_EQ(m_opened.waitFor(1).size(), 1u);
  m_loop->drain();
  EXPECT_EQ(m_opened.values(), std::vector{notificationFor(2, "second")});

  m_application->cancelAllLocalNotifications();
  const auto closed = m_server->waitForClosed(1);
  ASSERT_TRUE(m_bridge->TEST_waitForReplies(kBusWait));
  EXPECT_EQ(closed, std::vector{m_received[1].id});

  // After the withdrawal the same text is a new notification again.
  m_application->presentLocalNotificationNow(notificationFor(1, "first"));
  // The count covers the whole test: two from SetUp plus this one make 3.
  ASSERT_EQ(m_server->waitForNotifications(3).size(), 3u);
}

TEST_F(DesktopNotificationsTest, NotificationsPresentedBeforeInstallingAreShownToo) {
  StubNotificationServer server(m_bus->address(), false);
  // No handler is installed yet, so only install() itself can bring this one to the server.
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
    // Waiting in each round lets every attempt fail by itself, so the single log line below covers
    // three separate failures and not one shared by a batch.
    ASSERT_TRUE(bridge->TEST_waitForReplies(kBusWait));
  }
  m_application->cancelAllLocalNotifications();
  ASSERT_TRUE(bridge->TEST_waitForReplies(kBusWait));
  ASSERT_EQ(m_log.lines().size(), 1u);
  EXPECT_TRUE(m_log.lines()[0].starts_with("Quillsort: No desktop notification server: "))
      << m_log.lines()[0];
  // The history still holds all 3 after the withdrawal above.
  EXPECT_EQ(m_application->presentationHistory().size(), 3u) << "the application keeps them";

  StubNotificationServer server(m_bus->address(), true);
  m_application->presentLocalNotificationNow(notificationFor(9, "seen"));
  // The three unseen notifications were withdrawn before this server started, so only the new one
  // arrives.
  const auto received = server.waitForNotifications(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "seen");
  EXPECT_EQ(m_log.lines().size(), 1u);
}

TEST(DesktopNotificationsWithoutBus, UnreachableBusGivesNoBridgeAndOneLine) {
  testing_support::LogCapture log;
  // Nothing listens at this path, so connecting fails at once and the test needs no private bus.
  auto bridge = DesktopNotifications::create({"unix:path=/nonexistent/quillsort-bus", {}}, {});
  EXPECT_FALSE(bridge);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Quillsort: No session bus for desktop notifications: "))
      << log.lines()[0];
}

}  // namespace
