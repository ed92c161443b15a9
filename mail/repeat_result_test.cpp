#include "mail/repeat_result.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/alerter.h"
#include "mail/rule_result.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/notification_centre_local.h"
#include "platform/run_loop.h"
#include "platform/system_sounds.h"
#include "testing/application_guard.h"
#include "testing/argument_recorder.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"
#include "testing/manual_clock.h"
#include "testing/path_mapping_guard.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeMailLibrary;
using testing_support::FakeMessage;

const platform::Clock::TimePoint kStart{std::chrono::hours(24 * 365 * 40)};

// Stored sound paths that name no file: each play then leaves the platform's failure line in the
// log, which shows which sound a repetition played.
constexpr const char* kSoundA = "/usr/share/quillsort/sounds/missing-a.caf";
constexpr const char* kSoundB = "/usr/share/quillsort/sounds/missing-b.caf";

struct Wanted {
  std::int32_t seconds = 60;
  bool vibrate = false;
  std::optional<std::string> sound = std::nullopt;
  std::vector<std::string> cmds = {};
};

// Given a running main loop on a settable clock, an application in the background, an in-memory
// library with one message, and a count of vibrations.
class RepeatResultTest : public ::testing::Test {
 protected:
  RepeatResultTest()
      : m_time(kStart),
        m_library(std::make_shared<FakeMailLibrary>()),
        m_libraryGuard(m_library),
        m_app(std::make_shared<platform::Application>()),
        m_appGuard(m_app) {
    m_library->addAccount("imap://a", "Work");
    m_message = m_library->addMessage({.subject = "Before", .senders = {"Ann <ann@x.org>"}});
    m_previousObserver = platform::setVibrationObserver([this] { ++m_vibrations; });
  }

  ~RepeatResultTest() override {
    QuillsortRepeatResult::cancelRepeats();
    m_loop.drain();
    platform::setVibrationObserver(m_previousObserver);
  }

  // Creates a reminder as a batch does (on a thread other than the main one) and has it
  // scheduled on the main thread.
  std::shared_ptr<QuillsortRepeatResult> start(const Wanted& wanted) {
    auto reminder = create(wanted);
    m_loop.runOnMain([reminder] { reminder->schedule(); });
    return reminder;
  }

  std::shared_ptr<QuillsortRepeatResult> create(const Wanted& wanted) {
    auto result = std::make_shared<QuillsortRuleResult>();
    result->setRepeatSeconds(wanted.seconds);
    result->setVibrate(wanted.vibrate);
    result->setSound(wanted.sound);
    result->cmds() = wanted.cmds;
    std::shared_ptr<QuillsortRepeatResult> reminder;
    std::exception_ptr failure;
    std::thread batch([&] {
      try {
        reminder = QuillsortRepeatResult::initWithResult(result, m_message);
      } catch (...) {
        // Handed back to the test's thread, which expects it in some tests.
        failure = std::current_exception();
      }
    });
    batch.join();
    if (failure) std::rethrow_exception(failure);
    return reminder;
  }

  void advance(std::chrono::seconds by) {
    m_loop.advance(m_time.clock(), by);
    EXPECT_TRUE(platform::waitUntilSoundsFinished(10s));
  }

  [[nodiscard]] int plays(const char* sound) const {
    const std::string line =
        std::string("Quillsort: Unable to create system sound ID for ") + sound + ": 1";
    const auto lines = m_log.lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  static bool isActive(const std::shared_ptr<QuillsortRepeatResult>& reminder) {
    const auto active = QuillsortRepeatResult::activeRepeats();
    return std::find(active.begin(), active.end(), reminder) != active.end();
  }

  testing_support::LogCapture m_log;
  testing_support::ManualClockGuard m_time;
  std::shared_ptr<FakeMailLibrary> m_library;
  testing_support::MailLibraryGuard m_libraryGuard;
  std::shared_ptr<platform::Application> m_app;
  testing_support::ApplicationGuard m_appGuard;
  std::shared_ptr<FakeMessage> m_message;
  std::atomic<int> m_vibrations{0};
  std::function<void()> m_previousObserver;
  testing_support::MainLoopThread m_loop;
};

// Given a 60 s reminder that vibrates and plays a sound, expect a repetition one interval after
// scheduling and every interval after that, until the application becomes active or the lock
// state changes; then none, and no timer left.
TEST_F(RepeatResultTest, RepeatsEveryIntervalUntilActiveOrLockStateChange) {
  const platform::ScopedObserver activeObserver(
      platform::LocalNotificationCentre::defaultCentre(),
      std::string(platform::kUIApplicationDidBecomeActiveNotification),
      [](std::string_view) { QuillsortRepeatResult::cancelRepeats(); });
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"application becomes active",
       [&] {
         m_loop.runOnMain([&] { m_app->setForeground(true); });
         m_app->setForeground(false);
       }},
      // The mail application reports the change on a thread of its own.
      {"lock-state change",
       [] {
         std::thread reporter([] { alert_hooks::lockStateChanged(nullptr); });
         reporter.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_vibrations = 0;
    m_log.clear();
    auto reminder = start({.seconds = 60, .vibrate = true, .sound = kSoundA});
    EXPECT_TRUE(isActive(reminder));
    advance(59s);
    EXPECT_EQ(m_vibrations, 0);
    advance(1s);
    EXPECT_EQ(m_vibrations, 1);
    EXPECT_EQ(plays(kSoundA), 1);
    advance(60s);
    EXPECT_EQ(m_vibrations, 2);
    EXPECT_EQ(plays(kSoundA), 2);

    c.stop();
    EXPECT_TRUE(QuillsortRepeatResult::activeRepeats().empty());
    EXPECT_EQ(reminder->timer(), nullptr);
    advance(600s);
    EXPECT_EQ(m_vibrations, 2);
    EXPECT_EQ(plays(kSoundA), 2);
    EXPECT_EQ(platform::RunLoop::main().timerCount(), 0u);
  }
}

TEST_F(RepeatResultTest, ReminderWithNothingToDoIsNeverScheduled) {
  auto reminder = start({.seconds = 60});
  EXPECT_FALSE(isActive(reminder));
  EXPECT_EQ(reminder->timer(), nullptr);
  EXPECT_EQ(platform::RunLoop::main().timerCount(), 0u);
}

// A reminder handed to the main thread just before the user returned must not start after the
// becoming-active cancel has run.
TEST_F(RepeatResultTest, ReminderScheduledWhileInTheForegroundDoesNotStart) {
  m_app->setForeground(true);
  auto reminder = start({.seconds = 60, .vibrate = true});
  EXPECT_FALSE(isActive(reminder));
  EXPECT_EQ(platform::RunLoop::main().timerCount(), 0u);
}

TEST_F(RepeatResultTest, NewReminderSharesVibrationAndSoundsWithTheActiveOnes) {
  struct Case {
    const char* name;
    Wanted first;
    Wanted second;
    bool firstVibrates;
    std::optional<std::string> firstSound;
    bool secondVibrates;
    std::optional<std::string> secondSound;
    bool secondScheduled;
  };
  const Case cases[] = {
      {"the more frequent one came first",
       {.seconds = 60, .vibrate = true},
       {.seconds = 300, .vibrate = true},
       true,
       std::nullopt,
       false,
       std::nullopt,
       false},
      {"the more frequent one came second",
       {.seconds = 300, .vibrate = true},
       {.seconds = 60, .vibrate = true},
       false,
       std::nullopt,
       true,
       std::nullopt,
       true},
      {"same sound, more frequent first",
       {.seconds = 60, .vibrate = true, .sound = kSoundA},
       {.seconds = 300, .vibrate = true, .sound = kSoundA},
       true,
       kSoundA,
       false,
       std::nullopt,
       false},
      {"equal intervals and sounds: the first scheduled keeps the sound",
       {.seconds = 60, .sound = kSoundA},
       {.seconds = 60, .sound = kSoundA},
       false,
       kSoundA,
       false,
       std::nullopt,
       false},
      {"different sounds both stay",
       {.seconds = 60, .sound = kSoundA},
       {.seconds = 300, .sound = kSoundB},
       false,
       kSoundA,
       false,
       kSoundB,
       true},
      {"a vibration does not take a sound",
       {.seconds = 300, .sound = kSoundA},
       {.seconds = 60, .vibrate = true},
       false,
       kSoundA,
       true,
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = start(c.first);
    auto second = start(c.second);
    EXPECT_EQ(first->vibrate(), c.firstVibrates);
    EXPECT_EQ(first->sound(), c.firstSound);
    EXPECT_EQ(second->vibrate(), c.secondVibrates);
    EXPECT_EQ(second->sound(), c.secondSound);
    EXPECT_TRUE(isActive(first));
    EXPECT_EQ(isActive(second), c.secondScheduled);
    QuillsortRepeatResult::cancelRepeats();
  }
}

// Given a running 300 s reminder that vibrates and plays A, and a new 60 s one that does the
// same, expect only the 60 s one to vibrate and play, and the 300 s one, left with nothing, to
// stop itself at its next repetition.
TEST_F(RepeatResultTest, ReminderLeftWithNothingStopsItselfAtItsNextRepetition) {
  auto slow = start({.seconds = 300, .vibrate = true, .sound = kSoundA});
  auto fast = start({.seconds = 60, .vibrate = true, .sound = kSoundA});
  for (int minute = 1; minute <= 5; ++minute) advance(60s);
  EXPECT_EQ(m_vibrations, 5);
  EXPECT_EQ(plays(kSoundA), 5);
  EXPECT_FALSE(isActive(slow));
  EXPECT_EQ(slow->timer(), nullptr);
  EXPECT_TRUE(isActive(fast));
  EXPECT_EQ(platform::RunLoop::main().timerCount(), 1u);
}

// Given a command that records its arguments, expect it to run at every repetition with the
// message's fields as they were when the reminder was made, even once the message can no longer
// be read.
TEST_F(RepeatResultTest, CommandRunsAtEveryRepetitionWithTheFieldsFromCreation) {
  testing_support::ArgumentRecorder recorder("data/commands/record-arguments");
  auto mapping = platform::defaultPathMapping();
  mapping.data = recorder.folder() + "/data/";
  const testing_support::PathMappingGuard paths(mapping);

  auto reminder =
      start({.seconds = 60, .cmds = {"/usr/share/quillsort/commands/record-arguments"}});
  m_message->failOn("subject", {.name = "NSGenericException", .reason = "gone"});
  for (int run = 0; run < 2; ++run) {
    advance(60s);
    const auto argv = recorder.waitForRun(run);
    ASSERT_TRUE(argv.has_value()) << "repetition " << run + 1;
    ASSERT_GE(argv->size(), 2u);
    EXPECT_EQ((*argv)[1], "Before");
  }
  EXPECT_TRUE(isActive(reminder));
}

// Preparing the commands reads the message; when that fails no active reminder gives up its
// vibration to the reminder that could not be made.
TEST_F(RepeatResultTest, FailedCreationLeavesTheActiveRemindersAsTheyWere) {
  auto active = start({.seconds = 300, .vibrate = true, .sound = kSoundA});
  m_message->failOn("subject", {.name = "NSGenericException", .reason = "gone"});
  EXPECT_THROW((void)create({.seconds = 60,
                             .vibrate = true,
                             .sound = kSoundA,
                             .cmds = {"/usr/share/quillsort/commands/any"}}),
               platform::Exception);
  EXPECT_TRUE(active->vibrate());
  EXPECT_EQ(active->sound(), kSoundA);
}

}  // namespace
