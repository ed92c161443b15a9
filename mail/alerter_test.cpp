/*
 * Checks how alerted messages become local notifications and how opening one leads back to its
 * message. Each test builds its messages on the test thread and hands the alerting work to a main
 * loop on another thread; the checks read the fake application right after runOnMain, so they rely
 * on it waiting for the work. The shared alerter and the pending notification outlive a fixture,
 * so both are emptied between tests. The tests look at the presented bodies and user info, the
 * log, the opened links and the shared alerter's count.
 */
#include "mail/alerter.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mail/rule_result.h"
#include "mail/rule_results.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/notification_centre_local.h"
#include "testing/application_guard.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"

namespace {

using platform::LocalNotification;
using platform::PlistDictionary;
using testing_support::FakeMailLibrary;
using testing_support::FakeMessage;
using testing_support::LogCapture;
using testing_support::MainLoopThread;
using testing_support::MessageSpec;

// An application whose lock state can fail to be read and whose platform may lack local
// notifications.
class TestApplication final : public platform::Application {
 public:
  [[nodiscard]] bool hasLocalNotifications() const override { return m_hasLocalNotifications; }
  [[nodiscard]] bool isDeviceLocked() const override {
    // Thrown on each read for as long as it is set; otherwise the base class answers with what
    // setDeviceLocked stored.
    if (m_lockStateFailure) throw *m_lockStateFailure;
    return Application::isDeviceLocked();
  }

  bool m_hasLocalNotifications = true;
  std::optional<platform::Exception> m_lockStateFailure;
};

// The user info expected on a notification. The key is written out instead of taken from
// alert_text, so changing the constant makes these tests fail. The parameter is signed and 64 bits
// wide to allow values that must be refused, such as -1 and 2^32.
PlistDictionary userInfoFor(std::int64_t libraryID) {
  return {{"QuillsortNotification_libraryID", libraryID}};
}

// One alerted message: the message and the two display flags of the rule that alerted it.
struct Alerted {
  std::shared_ptr<FakeMessage> message;
  // Both flags default to true, so {ann} shows sender and subject, while {ann, true, false} shows
  // the sender alone.
  bool sender = true;
  bool subject = true;
};

// Given a running main loop, an in-memory library with one account, and a fresh application that
// is in the background and unlocked.
class AlerterTest : public ::testing::Test {
 protected:
  AlerterTest()
      : m_library(std::make_shared<FakeMailLibrary>()),
        m_libraryGuard(m_library),
        m_app(std::make_shared<TestApplication>()),
        m_appGuard(m_app) {
    m_library->addAccount("imap://a", "Work");
    QuillsortAlerter::sharedAlerter().reset();
  }

  // Runs before any member is destroyed, so the loop, the library and the application are still
  // there for this work.
  ~AlerterTest() override {
    // Leave no state to the next test: the shared alerter and the pending notification.
    m_loop.runOnMain([] {
      QuillsortAlerter::sharedAlerter().reset();
      // Empties the pending info by consuming it; if a test left one, its link goes to this
      // fixture's application.
      launchWithOptions();
    });
  }

  // `sender` serves both as display name and as the local part of the address, so a message from
  // "Ann" is shown as "Ann". Without a subject the alerter has to fall back to its own text.
  std::shared_ptr<FakeMessage> message(std::string sender, std::optional<std::string> subject,
                                       std::uint32_t libraryID) {
    return m_library->addMessage({.subject = std::move(subject),
                                  .senders = {sender + " <" + sender + "@example.org>"},
                                  .libraryID = libraryID});
  }

  // Runs showAlerts on the main thread for a batch that alerted `alerted`, in order.
  void showAlerts(const std::vector<Alerted>& alerted) {
    auto results = QuillsortRuleResults::create();
    for (const auto& a : alerted) {
      // A result for each entry keeps the display flags apart. The same message listed twice
      // therefore stands for two rules that alerted it, and counts twice.
      auto result = std::make_shared<QuillsortRuleResult>();
      result->setAlert(true);
      result->setDisplaySender(a.sender);
      result->setDisplaySubject(a.subject);
      results->addResult(result, a.message);
    }
    // The closure shares ownership of the results, so they live as long as the work on the main
    // thread needs them.
    m_loop.runOnMain([results] { results->showAlerts(); });
  }

  [[nodiscard]] std::vector<std::string> presentedBodies() const {
    std::vector<std::string> bodies;
    for (const auto& n : m_app->presentedLocalNotifications()) bodies.push_back(n.alertBody);
    return bodies;
  }

  // The order of the members matters, as they are destroyed in reverse: the log capture goes last,
  // and m_loop goes first, before the guards and fakes that its work uses.
  LogCapture m_log;
  std::shared_ptr<FakeMailLibrary> m_library;
  testing_support::MailLibraryGuard m_libraryGuard;
  std::shared_ptr<TestApplication> m_app;
  testing_support::ApplicationGuard m_appGuard;
  MainLoopThread m_loop;
};

TEST_F(AlerterTest, BodyOfOneBatchOnAnUnlockedDevice) {
  const auto ann = message("Ann", "J1", 1);
  const auto bob = message("Bob", "J2", 2);
  const auto cyd = message("Cyd", "J3", 3);
  const auto noSubject = message("Dan", std::nullopt, 4);
  // Has a sender text but no display name, which leads the alerter to the first sender.
  const auto noName = m_library->addMessage({.subject = "J5",
                                             .senders = {"eve@example.org"},
                                             .noSenderAddressComment = true,
                                             .libraryID = 5});
  // Has neither a display name nor a sender, which leaves the alerter's initial "Unknown sender"
  // in place.
  const auto nobody =
      m_library->addMessage({.subject = "J6", .noSenderAddressComment = true, .libraryID = 6});
  struct Case {
    const char* name;
    std::vector<Alerted> alerted;
    std::string body;
  };
  // The header line appears when more than two messages are counted or when none is shown. Two
  // shown messages give no header and put the subject on a line of its own; three give "3 new
  // messages." and "Cyd: J3" on one line. Two messages with both flags off show nothing of their
  // own, so the header stands alone although the count is only 2.
  const Case cases[] = {
      {"one message", {{ann}}, "Ann:\nJ1"},
      {"sender only", {{ann, true, false}}, "Ann"},
      {"subject only", {{ann, false, true}}, "J1"},
      {"neither sender nor subject", {{ann, false, false}}, "1 new message."},
      {"two of neither", {{ann, false, false}, {bob, false, false}}, "2 new messages."},
      {"two messages, newest first", {{ann}, {bob}}, "Bob:\nJ2\nAnn:\nJ1"},
      {"three messages", {{ann}, {bob}, {cyd}}, "3 new messages.\nCyd: J3\nBob: J2\nAnn: J1"},
      // Three counted but two shown: the header, with the separator for two entries.
      {"three counted, two shown",
       {{ann}, {bob, false, false}, {cyd}},
       "3 new messages.\nCyd:\nJ3\nAnn:\nJ1"},
      {"alerted by two rules", {{ann}, {ann}}, "Ann:\nJ1\nAnn:\nJ1"},
      {"no subject", {{noSubject}}, "Dan:\nNo subject."},
      {"no subject, subject only", {{noSubject, false, true}}, "No subject."},
      {"no display name shows the sender text", {{noName}}, "eve@example.org:\nJ5"},
      {"no sender at all", {{nobody}}, "Unknown sender:\nJ6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unlocked batch does not withdraw earlier notifications, so the previous case's would
    // still be counted below.
    m_app->cancelAllLocalNotifications();
    showAlerts(c.alerted);
    const auto presented = m_app->presentedLocalNotifications();
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].alertBody, c.body);
    // The ID is that of the last alerted message even when its flags are off: "two of neither"
    // ends with Bob and expects 2.
    EXPECT_EQ(presented[0].userInfo, userInfoFor(c.alerted.back().message->id()));
  }
  // Falling back for a missing name or subject is not a failure, so nothing is logged.
  EXPECT_TRUE(m_log.lines().empty());
  // The unlocked batches went through alerters of their own and left the shared one untouched.
  EXPECT_EQ(QuillsortAlerter::sharedAlerter().count(), 0u);
}

// The second body does not list Ann, since its alerter starts empty, and the first notification
// stays on screen.
TEST_F(AlerterTest, UnlockedBatchesEachKeepANotificationOfTheirOwn) {
  showAlerts({{message("Ann", "J1", 1)}});
  showAlerts({{message("Bob", "J2", 2)}});
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"Ann:\nJ1", "Bob:\nJ2"}));
}

// Given a locked device, expect each batch to replace the notification on screen with one that
// counts everything alerted since locking and lists the newest five; after a lock-state change
// the count starts again.
TEST_F(AlerterTest, LockedDeviceAccumulatesUntilTheLockStateChanges) {
  // A notification the alerter did not present. The first locked batch removes it as well, because
  // all local notifications of the application are cancelled.
  m_app->presentLocalNotificationNow({"someone else's", {}});
  m_app->setDeviceLocked(true);
  std::vector<std::shared_ptr<FakeMessage>> messages;
  // Seven messages pass the limit of five, and the eighth is kept for after the lock-state change.
  // The IDs run from 101 to 108.
  for (std::uint32_t n = 1; n <= 8; ++n) {
    messages.push_back(message("S" + std::to_string(n), "J" + std::to_string(n), 100 + n));
  }
  showAlerts({{messages[0]}});
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"S1:\nJ1"}));
  showAlerts({{messages[1]}});
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"S2:\nJ2\nS1:\nJ1"}));
  showAlerts({{messages[2]}});
  EXPECT_EQ(presentedBodies(),
            (std::vector<std::string>{"3 new messages.\nS3: J3\nS2: J2\nS1: J1"}));

  // The count goes from 3 to 7, while the list drops S1 and S2 to keep the newest five, S3 to S7.
  showAlerts({{messages[3]}, {messages[4]}, {messages[5]}, {messages[6]}});
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"7 new messages.\nS7: J7\nS6: J6\nS5: "
                                                         "J5\nS4: J4\nS3: J3"}));
  // 107 is 100 + 7, the ID of the last message in the batch.
  EXPECT_EQ(m_app->presentedLocalNotifications()[0].userInfo, userInfoFor(107));

  // The mail application reports the change on a thread of its own.
  bool hostRan = false;
  // Off the main thread, lockStateChanged only posts the reset, while the host's closure runs on
  // the reporting thread.
  std::thread reporter([&] { alert_hooks::lockStateChanged([&] { hostRan = true; }); });
  reporter.join();
  EXPECT_TRUE(hostRan);
  // The reset may still be queued after the join, but it was posted first and so runs before this
  // alert. The device is still locked, so the message goes to the shared alerter, and a count of 1
  // shows that it was emptied.
  showAlerts({{messages[7]}});
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"S8:\nJ8"}));
  EXPECT_EQ(QuillsortAlerter::sharedAlerter().count(), 1u);
}

TEST_F(AlerterTest, UnreadableLockStateIsLoggedAndAlertsAsUnlocked) {
  // Tells the two paths apart: a locked device would have withdrawn this notification, so its
  // presence below shows that the batch was treated as unlocked.
  m_app->presentLocalNotificationNow({"earlier", {}});
  m_app->m_lockStateFailure = platform::Exception("NSUndefinedKeyException", "no _holdState");
  showAlerts({{message("Ann", "J1", 1)}});
  EXPECT_EQ(m_log.lines(), (std::vector<std::string>{
                               "Quillsort: Unable to get lock state: NSUndefinedKeyException: "
                               "no _holdState"}));
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"earlier", "Ann:\nJ1"}));
  EXPECT_EQ(QuillsortAlerter::sharedAlerter().count(), 0u);
}

TEST_F(AlerterTest, WithoutLocalNotificationsNothingIsPresentedOrCounted) {
  m_app->m_hasLocalNotifications = false;
  // Locked, so that the batch goes to the shared alerter. Its count can be read afterwards, and 0
  // shows that the alerter returned before counting.
  m_app->setDeviceLocked(true);
  showAlerts({{message("Ann", "J1", 1)}, {message("Bob", "J2", 2)}});
  EXPECT_EQ(m_log.lines(),
            (std::vector<std::string>{
                "Quillsort: Local notifications are not available; skipping alert."}));
  EXPECT_TRUE(m_app->presentationHistory().empty());
  EXPECT_EQ(QuillsortAlerter::sharedAlerter().count(), 0u);
}

TEST_F(AlerterTest, MessageThatCannotBeReadIsLoggedAndStillAlerted) {
  const auto ann = message("Ann", "J1", 1);
  // The sender is read before the subject, so "Ann" is already kept when this raises. The subject
  // stays absent and is shown as "No subject.".
  ann->failOn("subject", {.name = "NSInternalInconsistencyException", .reason = "gone"});
  showAlerts({{ann}});
  EXPECT_EQ(m_log.lines(),
            (std::vector<std::string>{"Quillsort: Unable to read message " + ann->description() +
                                      " for alert: NSInternalInconsistencyException: gone"}));
  EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"Ann:\nNo subject."}));
}

// Given a presented notification for library ID 1234 that the user opens while the application
// is in the background, expect one opening of the message link when the application becomes
// active, and none the next times.
TEST_F(AlerterTest, OpeningANotificationOpensTheMessageLinkOnceOnBecomingActive) {
  std::vector<std::string> opened;
  m_app->setURLHandler([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  // Ties launchWithOptions to the application becoming active, as the integration does;
  // setForeground(true) below sets it off.
  const platform::ScopedObserver observer(
      platform::LocalNotificationCentre::defaultCentre(),
      std::string(platform::kUIApplicationDidBecomeActiveNotification),
      [](std::string_view) { launchWithOptions(); });
  showAlerts({{message("Ann", "J1", 1234)}});
  const LocalNotification notification = m_app->presentedLocalNotifications().at(0);

  bool hostHandled = false;
  m_loop.runOnMain([&] {
    alert_hooks::didReceiveLocalNotificationReplaced(
        notification, [&](const LocalNotification&) { hostHandled = true; });
  });
  // Taking the notification over keeps it from the host, withdraws it from the screen and stores
  // its user info, but opens nothing yet.
  EXPECT_FALSE(hostHandled);
  EXPECT_TRUE(m_app->presentedLocalNotifications().empty());
  EXPECT_EQ(pendingNotificationInfo(), userInfoFor(1234));
  EXPECT_TRUE(opened.empty());

  m_loop.runOnMain([&] { m_app->setForeground(true); });
  EXPECT_EQ(opened, (std::vector<std::string>{"message:1234"}));
  EXPECT_EQ(pendingNotificationInfo(), std::nullopt);

  // A second activation finds no pending info, as the first one took it, so the list of opened
  // links does not grow.
  m_loop.runOnMain([&] {
    m_app->setForeground(false);
    m_app->setForeground(true);
  });
  EXPECT_EQ(opened, (std::vector<std::string>{"message:1234"}));
  EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(AlerterTest, NotificationsNotTakenOverGoToTheMailApplication) {
  struct Case {
    const char* name;
    bool foreground;
    std::optional<PlistDictionary> userInfo;
  };
  // Each case fails one condition for taking over: the application must be in the background, and
  // the user info must hold an integer from 0 to 4294967295. The last case, 2^32, is 4294967296,
  // one too many.
  const Case cases[] = {
      {"in the foreground", true, userInfoFor(7)},
      {"no user info", false, std::nullopt},
      {"no library ID", false, PlistDictionary{{"other", 7}}},
      {"library ID of the wrong type", false,
       PlistDictionary{{"QuillsortNotification_libraryID", "7"}}},
      {"negative library ID", false, userInfoFor(-1)},
      {"library ID beyond 32 bits", false, userInfoFor(std::int64_t{1} << 32)},
  };
  // Sets a pending notification beforehand, so that the cases can show that a refusal neither
  // replaces nor clears it.
  m_loop.runOnMain([] { EXPECT_TRUE(handleQuillsortNotification(userInfoFor(99))); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must still be on screen afterwards, as a refusal withdraws nothing.
    m_app->presentLocalNotificationNow({"on screen", {}});
    int hostHandled = 0;
    m_loop.runOnMain([&] {
      // This test has no observer for the application becoming active, so coming to the foreground
      // does not consume the pending info.
      m_app->setForeground(c.foreground);
      alert_hooks::didReceiveLocalNotificationReplaced(
          {"opened", c.userInfo ? *c.userInfo : PlistDictionary{}},
          [&](const LocalNotification&) { ++hostHandled; });
      // The hook above passes a notification whose user info is merely empty; absent user info has
      // to be given to the function directly.
      if (!c.userInfo) {
        EXPECT_FALSE(handleQuillsortNotification(std::nullopt));
      }
      m_app->setForeground(false);
    });
    EXPECT_EQ(hostHandled, 1);
    EXPECT_EQ(pendingNotificationInfo(), userInfoFor(99));
    EXPECT_EQ(presentedBodies(), (std::vector<std::string>{"on screen"}));
    // Leaves the screen empty, so the next case again expects exactly one notification.
    m_app->cancelAllLocalNotifications();
  }
}

// The launch hook always calls the host, unlike the receive hook: taking the notification over
// changes neither the options passed on nor the answer.
TEST_F(AlerterTest, LaunchFromANotificationKeepsItAndAnswersWhatTheHostAnswers) {
  struct Case {
    const char* name;
    std::optional<LocalNotification> launchedFrom;
    bool hostAnswer;
    std::optional<PlistDictionary> pendingAfter;
  };
  const Case cases[] = {
      {"launched from a notification", LocalNotification{"Ann", userInfoFor(42)}, true,
       userInfoFor(42)},
      {"launched otherwise", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_loop.runOnMain([&] {
      platform::LaunchOptions options{c.launchedFrom};
      int hostCalls = 0;
      const bool answer = alert_hooks::didFinishLaunchingWithOptions(
          options, [&](const platform::LaunchOptions& passed) {
            ++hostCalls;
            EXPECT_EQ(passed.localNotification, c.launchedFrom);
            return c.hostAnswer;
          });
      EXPECT_EQ(answer, c.hostAnswer);
      EXPECT_EQ(hostCalls, 1);
      EXPECT_EQ(pendingNotificationInfo(), c.pendingAfter);
      // Consumes the pending info of the first case, so the second starts without any and can
      // expect none after its launch.
      launchWithOptions();
    });
  }
  // A single link for two cases: the launch without a notification left nothing to open.
  EXPECT_EQ(m_app->openedURLs(), (std::vector<std::string>{"message:42"}));
}

// There is no host implementation to fall back on here, so the pending info is the only sign that
// the notification was taken over.
TEST_F(AlerterTest, AddedReceiveOperationTakesTheNotificationOver) {
  m_loop.runOnMain([] { alert_hooks::didReceiveLocalNotificationAdded({"Ann", userInfoFor(5)}); });
  EXPECT_EQ(pendingNotificationInfo(), userInfoFor(5));
}

TEST_F(AlerterTest, FailureToOpenTheLinkIsLoggedAndNotRetried) {
  int attempts = 0;
  m_app->setURLHandler([&](const std::string&) -> bool {
    // Counted before the throw, so that a failed attempt counts as well.
    ++attempts;
    throw platform::Exception("NSInternalInconsistencyException", "no such message");
  });
  m_loop.runOnMain([] {
    EXPECT_TRUE(handleQuillsortNotification(userInfoFor(5)));
    launchWithOptions();
    // The first call removed the pending info before it tried the link, so this one returns
    // without an attempt and without a second log line.
    launchWithOptions();
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(m_log.lines(),
            (std::vector<std::string>{"Quillsort: Unable to open URL message:5: "
                                      "NSInternalInconsistencyException: no such message"}));
}

}  // namespace
