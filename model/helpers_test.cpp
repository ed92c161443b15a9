#include "model/helpers.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/application.h"
#include "platform/paths.h"
#include "platform/system_sounds.h"
#include "testing/env_guard.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/path_mapping_guard.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeMailLibrary;
using testing_support::Generation;

// The longest a test waits for sounds to end, so a play that never finishes becomes a failure and
// not a hang.
constexpr auto kWatchdog = 5s;

// The local time point of `hour`:`minute` on 2 March 2026.
platform::Clock::TimePoint localTime(int hour, int minute) {
  // `tm` counts years from 1900 and months from zero, so month 2 is March. `mktime` reads the
  // fields in the process's current zone, so a caller's zone guard must already be active.
  std::tm fields{};
  fields.tm_year = 2026 - 1900;
  fields.tm_mon = 2;
  fields.tm_mday = 2;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  // A negative value lets the library work out whether summer time applies on that date.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

TEST(DateFormatterHelper, TimesOfDayIgnoreTheUsersLocale) {
  const testing_support::TimeZoneGuard zone("Europe/Berlin");
  struct Case {
    int hour, minute;
    const char* text;
  } times[] = {{7, 5, "07:05"}, {0, 0, "00:00"}, {12, 0, "12:00"}, {23, 30, "23:30"}};
  for (const char* locale : {"en_US.UTF-8", "de_DE.UTF-8", "ar_EG.UTF-8", "C"}) {
    const testing_support::LocaleEnvGuard userLocale(locale);
    // Created after the locale guard, so any influence of the user's locale on the formatter would
    // show in the printed text.
    const auto formatter = dateFormatter();
    ASSERT_NE(formatter, nullptr);
    EXPECT_EQ(formatter->dateFormat(), "HH:mm");
    for (const auto& t : times) {
      EXPECT_EQ(formatter->stringFromDate(localTime(t.hour, t.minute)), t.text) << locale;
      const auto parsed = formatter->dateFromString(t.text);
      ASSERT_TRUE(parsed.has_value()) << locale << " " << t.text;
      // Only the time of day is compared, by printing the parsed value again. Which date the
      // parser fills in is left open.
      EXPECT_EQ(formatter->stringFromDate(*parsed), t.text) << locale;
    }
  }
}

// Changing one formatter must not affect another, as a single shared instance would. Callers may
// therefore alter theirs freely.
TEST(DateFormatterHelper, EachCallMakesANewFormatter) {
  const auto first = dateFormatter();
  const auto second = dateFormatter();
  first->setDateFormat("cccc");
  EXPECT_EQ(second->dateFormat(), "HH:mm");
}

// Given a library with account imap://a (mailbox imap://a/Work) and account imap://b (mailbox
// imap://b/Home), expect each generation's lookup to find mailboxes its own way.
TEST(MailboxUidForURL, FindsMailboxesInBothGenerations) {
  struct Case {
    const char* name;
    Generation generation;
    const char* account;
    const char* mailbox;
    std::optional<std::string> found;  // the URL text of the mailbox found
    // The exact library calls in order, which show the route taken and not just the outcome.
    std::vector<std::string> calls;
  } cases[] = {
      {"older",
       Generation::Older,
       "imap://a",
       "imap://a/Work",
       "imap://a/Work",
       {"classMailboxUidForURL imap://a/Work"}},
      {"older ignores the account",
       Generation::Older,
       "imap://nobody",
       "imap://b/Home",
       "imap://b/Home",
       {"classMailboxUidForURL imap://b/Home"}},
      {"older, unknown mailbox",
       Generation::Older,
       "imap://a",
       "imap://a/Gone",
       std::nullopt,
       {"classMailboxUidForURL imap://a/Gone"}},
      {"newer",
       Generation::Newer,
       "imap://a",
       "imap://a/Work",
       "imap://a/Work",
       {"accountWithURLString imap://a", "mailboxUidForURL imap://a imap://a/Work"}},
      {"newer, unknown account",
       Generation::Newer,
       "imap://nobody",
       "imap://a/Work",
       std::nullopt,
       {"accountWithURLString imap://nobody"}},
      {"newer, unknown mailbox",
       Generation::Newer,
       "imap://b",
       "imap://b/Gone",
       std::nullopt,
       {"accountWithURLString imap://b", "mailboxUidForURL imap://b imap://b/Gone"}},
  };
  for (const auto& c : cases) {
    // A new library for each row keeps accounts and recorded calls from leaking between cases.
    auto library = std::make_shared<FakeMailLibrary>(c.generation);
    const testing_support::MailLibraryGuard installed(library);
    library->addAccount("imap://a", "A")->addMailbox("imap://a/Work", "Work");
    library->addAccount("imap://b", "B")->addMailbox("imap://b/Home", "Home");
    // Clears the record after setup, so that only calls made by the lookup are compared.
    library->clearCalls();

    const auto mailbox = mailboxUidForURL(c.account, c.mailbox);
    if (c.found) {
      // Must stop here on null, because the next line dereferences the mailbox.
      ASSERT_NE(mailbox, nullptr) << c.name;
      EXPECT_EQ(mailbox->URLString(), *c.found) << c.name;
    } else {
      EXPECT_EQ(mailbox, nullptr) << c.name;
    }
    // For the older generation no account call may appear, even with an unknown account. For the
    // newer one, an unknown account must end the lookup after `accountWithURLString`, with no
    // mailbox call. The question of which generation is running is not part of the expected lists.
    EXPECT_EQ(library->calls(), c.calls) << c.name;
  }
}

// An application whose answer is fixed by the test. `is5` returns this answer unchanged, so
// nothing else needs overriding.
class FixedGeneration final : public platform::Application {
 public:
  explicit FixedGeneration(bool newer) : m_newer(newer) {}
  [[nodiscard]] bool answersUserInterfaceLayoutDirection() const override { return m_newer; }

 private:
  bool m_newer;
};

TEST(Is5, FollowsTheApplicationsGeneration) {
  for (bool newer : {true, false}) {
    auto previous = platform::setApplication(std::make_shared<FixedGeneration>(newer));
    EXPECT_EQ(is5(), newer);
    // Restores the earlier application in each pass. The check above is non-fatal, so this line
    // runs even when it fails.
    platform::setApplication(std::move(previous));
  }
}

// Plays silently, maps the system sounds folder to a temporary one holding a copy of the shipped
// new-mail sound, and checks that every identifier made was released.
class SoundHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setSoundServerEnabled(false);
    std::string pattern = (fs::temp_directory_path() / "quillsort-helpers-XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, so it needs a writable buffer, and the string
    // holds the real folder name only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_folder = pattern;
    fs::copy_file(QUILLSORT_SOURCE_DIR "/platform/sounds/new-mail.caf", m_folder / "new-mail.caf");
    // A text file and a directory, both with a sound's extension, to show that the name alone does
    // not make something playable.
    std::ofstream(m_folder / "notes.caf") << "not a sound\n";
    fs::create_directory(m_folder / "folder.caf");
    // Copies the current mapping and changes just the system sounds folder, so other stored paths
    // resolve as before.
    platform::PathMapping mapping = platform::pathMapping();
    mapping.systemSounds = m_folder.string();
    m_mapping.emplace(std::move(mapping));
    // A baseline is compared instead of zero, so identifiers already alive before the test are not
    // counted as leaks.
    m_liveBefore = platform::liveSystemSoundIDCount();
  }
  void TearDown() override {
    // Waiting has to come before counting: the completion releases the identifier when the play
    // ends, so an earlier count would report a leak for a sound still playing.
    EXPECT_TRUE(platform::waitUntilSoundsFinished(kWatchdog));
    EXPECT_EQ(platform::liveSystemSoundIDCount(), m_liveBefore) << "an identifier leaked";
    // Ends the mapping before the folder it points to is deleted. The guard sits in an optional so
    // that it can be created in SetUp and dropped at this point.
    m_mapping.reset();
    fs::remove_all(m_folder);
    platform::setSoundServerEnabled(true);
  }

  fs::path m_folder;
  std::optional<testing_support::PathMappingGuard> m_mapping;
  std::size_t m_liveBefore = 0;
};

TEST_F(SoundHelpers, PlaysAStoredPathAndReleasesItsIdentifier) {
  const testing_support::LogCapture log;
  playSound("/System/Library/Audio/UISounds/new-mail.caf");
  // `playSound` has returned while the play is still counted, which shows that it does not wait
  // for the end.
  EXPECT_EQ(platform::playsInProgress(), 1u);
  ASSERT_TRUE(platform::waitUntilSoundsFinished(kWatchdog));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SoundHelpers, UnplayablePathsLogTheStoredPath) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/System/Library/Audio/UISounds/missing.caf", platform::system_sound_status::kFileNotFound},
      {"/System/Library/Audio/UISounds/notes.caf", platform::system_sound_status::kNotASound},
      {"/System/Library/Audio/UISounds/folder.caf", platform::system_sound_status::kNotASound},
      {"", platform::system_sound_status::kFileNotFound},
  };
  for (const auto& c : cases) {
    const testing_support::LogCapture log;
    playSound(c.path);
    EXPECT_EQ(platform::playsInProgress(), 0u) << c.path;
    // The message must show the path as stored, not the temporary folder it resolves to. An empty
    // path leaves nothing between "for " and the colon.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Quillsort: Unable to create system sound ID for " +
                                       std::string(c.path) + ": " + std::to_string(c.status)});
  }
}

TEST_F(SoundHelpers, FailedCompletionReleasesTheIdentifierAndPlaysNothing) {
  // Any status other than kOK takes the failure branch, and this one is also expected at the end
  // of the log line.
  constexpr int kStatus = platform::system_sound_status::kUnknownID;
  const testing_support::LogCapture log;
  platform::TEST_setAddCompletionStatus(kStatus);
  playSound("/System/Library/Audio/UISounds/new-mail.caf");
  // The forced status is global, so it is reset before the checks and later tests register
  // completions normally.
  platform::TEST_setAddCompletionStatus(platform::system_sound_status::kOK);
  // The helper returns before starting the play. That it also gave back the identifier is checked
  // in TearDown, against the baseline count.
  EXPECT_EQ(platform::playsInProgress(), 0u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"Quillsort: Unable to add completion for system sound "
                                     "/System/Library/Audio/UISounds/new-mail.caf: " +
                                     std::to_string(kStatus)});
}

TEST_F(SoundHelpers, DoVibrateVibratesOnce) {
  // Atomic because the observer may run on a different thread from the test.
  std::atomic<int> vibrations{0};
  auto previous = platform::setVibrationObserver([&vibrations] { ++vibrations; });
  doVibrate();
  ASSERT_TRUE(platform::waitUntilSoundsFinished(kWatchdog));
  // The observer holds a reference to the local counter, so it is replaced before that counter
  // goes out of scope.
  platform::setVibrationObserver(std::move(previous));
  EXPECT_EQ(vibrations.load(), 1);
}

}  // namespace
