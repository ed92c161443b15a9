/*
 * Checks the application object from two sides: which instance platform::application() hands out,
 * and how one instance reports foreground changes, URLs, presented notifications and the lock
 * state. The tests that swap the process-wide instance put the earlier one back before they end,
 * by hand or through a guard. The later tests build their own Application on the stack and never
 * install it, so its records start empty. Their handlers and observers are lambdas that capture
 * the test's locals by reference and count or collect what they are told.
 */
#include "platform/application.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "platform/notification_centre_local.h"
#include "testing/application_guard.h"

namespace {

// The older generation, as a test host installs it.
class OlderApplication final : public platform::Application {
 public:
  [[nodiscard]] bool answersUserInterfaceLayoutDirection() const override { return false; }
};

TEST(Application, DefaultIsTheNewerGeneration) {
  EXPECT_TRUE(platform::application().answersUserInterfaceLayoutDirection());
}

TEST(Application, InstalledApplicationIsUsedAndNullRestoresTheDefault) {
  platform::Application& original = platform::application();
  const auto older = std::make_shared<OlderApplication>();
  // The displaced instance is kept so that the end of the test can install it again; comparing
  // addresses shows that it is the same object and not a copy.
  auto previous = platform::setApplication(older);
  EXPECT_EQ(previous.get(), &original);
  EXPECT_EQ(&platform::application(), older.get());
  EXPECT_FALSE(platform::application().answersUserInterfaceLayoutDirection());

  // Null is not installed as such: the call still returns the instance it displaces, and the
  // default object comes back at its old address.
  EXPECT_EQ(platform::setApplication(nullptr), older);
  EXPECT_EQ(&platform::application(), &original);
  EXPECT_TRUE(platform::application().answersUserInterfaceLayoutDirection());
  platform::setApplication(previous);
}

TEST(Application, GuardInstallsAndRestores) {
  platform::Application& original = platform::application();
  {
    // The inner scope ends the guard's life, so the address check after it sees what the
    // destructor restored.
    const testing_support::ApplicationGuard guard(std::make_shared<OlderApplication>());
    EXPECT_FALSE(platform::application().answersUserInterfaceLayoutDirection());
  }
  EXPECT_EQ(&platform::application(), &original);
}

}  // namespace

namespace {

using platform::LocalNotification;

TEST(Application, ComingToTheForegroundPostsBecameActiveOnce) {
  platform::Application app;
  int becameActive = 0;
  const platform::ScopedObserver observer(
      platform::LocalNotificationCentre::defaultCentre(),
      std::string(platform::kUIApplicationDidBecomeActiveNotification),
      [&](std::string_view) { ++becameActive; });
  EXPECT_FALSE(app.isForeground());
  struct Step {
    bool foreground;
    int postsAfter;
  };
  // Only the step from background to foreground posts: the repeated true leaves the count at 1,
  // false adds nothing, and the next true brings it to 2.
  const Step steps[] = {{false, 0}, {true, 1}, {true, 1}, {false, 1}, {true, 2}};
  for (const auto& step : steps) {
    app.setForeground(step.foreground);
    EXPECT_EQ(app.isForeground(), step.foreground);
    EXPECT_EQ(becameActive, step.postsAfter) << "after setForeground(" << step.foreground << ")";
  }
}

TEST(Application, OpenURLHandsTheLinkToTheHostAndRecordsIt) {
  platform::Application app;
  // The link is recorded although nobody takes it, which is why "message:1" comes first in
  // openedURLs() below.
  EXPECT_FALSE(app.openURL("message:1"));  // No host handler: nobody takes it.
  std::vector<std::string> handled;
  app.setURLHandler([&](const std::string& url) {
    handled.push_back(url);
    return true;
  });
  EXPECT_TRUE(app.openURL("message:1234"));
  EXPECT_EQ(handled, (std::vector<std::string>{"message:1234"}));
  EXPECT_EQ(app.openedURLs(), (std::vector<std::string>{"message:1", "message:1234"}));
}

TEST(Application, OpenURLRejectsTextThatIsNoURL) {
  platform::Application app;
  for (const std::string text : {"", ":1234", "1234", "1message:2", "mes sage:1", "message"}) {
    try {
      (void)app.openURL(text);
      // Reached only when openURL returned normally; without it a missing exception would go
      // unnoticed.
      ADD_FAILURE() << "no failure for \"" << text << "\"";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException") << text;
    }
  }
  // A refused text leaves no record, unlike a well-formed link that had no handler.
  EXPECT_TRUE(app.openedURLs().empty());
}

TEST(Application, PresentedNotificationsStayUntilWithdrawnAndTheHostSeesEachChange) {
  platform::Application app;
  std::vector<std::size_t> seenSizes;
  app.setPresentedHandler([&](const std::vector<LocalNotification>& presented) {
    seenSizes.push_back(presented.size());
  });
  const LocalNotification first{"Ann:\nHello", {{"QuillsortNotification_libraryID", 7}}};
  const LocalNotification second{"Bob", {{"QuillsortNotification_libraryID", 8}}};
  app.presentLocalNotificationNow(first);
  app.presentLocalNotificationNow(second);
  EXPECT_EQ(app.presentedLocalNotifications(), (std::vector<LocalNotification>{first, second}));
  app.cancelAllLocalNotifications();
  EXPECT_TRUE(app.presentedLocalNotifications().empty());
  // Withdrawing empties the presented list but not the history.
  EXPECT_EQ(app.presentationHistory(), (std::vector<LocalNotification>{first, second}));
  // The handler gets the whole list after each change, so two presentations and one withdrawal
  // give 1, 2 and 0.
  EXPECT_EQ(seenSizes, (std::vector<std::size_t>{1, 2, 0}));
}

TEST(Application, LockStateIsWhatTheHostLastSet) {
  platform::Application app;
  EXPECT_FALSE(app.isDeviceLocked());
  app.setDeviceLocked(true);
  EXPECT_TRUE(app.isDeviceLocked());
  app.setDeviceLocked(false);
  EXPECT_FALSE(app.isDeviceLocked());
}

}  // namespace
