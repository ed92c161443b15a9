/*
 * Checks how per-rule results merge and what carrying them out does, using an in-memory mail
 * library that records the calls made on it. A test pairs message numbers with Fill functions;
 * ruleResult turns each Fill into a result, addResult merges it for its message, and execute then
 * acts once for the whole batch. The outcome is read from the library's change list, the captured
 * log, the suppressor's pending state or the results object's getters. The suppressor, the
 * installed library, the application and the path mapping are process-wide, so fixtures and guards
 * put them in place and restore them. Tests that need posted work drain a main loop thread before
 * looking.
 */
#include "mail/rule_results.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mail/repeat_result.h"
#include "mail/sound_suppressor.h"
#include "platform/application.h"
#include "platform/paths.h"
#include "platform/system_sounds.h"
#include "testing/application_guard.h"
#include "testing/argument_recorder.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"
#include "testing/path_mapping_guard.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Failure;
using testing_support::FakeMailLibrary;
using Lines = std::vector<std::string>;
using Fill = std::function<void(QuillsortRuleResult&)>;

// The result is mutable only while fill runs and is handed out as const afterwards. A Fill may
// therefore capture locals by reference, since it has finished when this returns.
std::shared_ptr<const QuillsortRuleResult> ruleResult(const Fill& fill) {
  auto result = std::make_shared<QuillsortRuleResult>();
  fill(*result);
  return result;
}

// Each use of this Fill makes a separate result with an equal dictionary. Such results still share
// one flag group, because groups are keyed by the dictionary's content and not by the result
// object.
const Fill kMarkRead = [](QuillsortRuleResult& r) { r.flags()["MessageIsRead"] = true; };
const Fill kMarkFlagged = [](QuillsortRuleResult& r) { r.flags()["MessageIsFlagged"] = true; };
const Fill kCopyToWork = [](QuillsortRuleResult& r) {
  r.copyToAccount("imap://a", "imap://a/Work");
};
const Fill kMoveToWork = [](QuillsortRuleResult& r) {
  r.moveToAccount("imap://a", "imap://a/Work");
};
const Fill kMoveToArchive = [](QuillsortRuleResult& r) {
  r.moveToAccount("imap://a", "imap://a/Archive");
};
const Fill kVoteSuppress = [](QuillsortRuleResult& r) { r.setSuppressSound(true); };

// Given a library with one account "imap://a" whose inbox holds three messages (1, 2, 3) and whose
// "Work" folder holds message 4, a fresh sound suppressor and an application in the background.
class RuleResultsTest : public ::testing::Test {
 protected:
  // setSoundSuppressor installs the new suppressor and returns the one it replaced, so this
  // initialiser both changes the process-wide state and saves what the destructor needs to undo
  // it.
  RuleResultsTest()
      : m_library(std::make_shared<FakeMailLibrary>()),
        m_installed(m_library),
        m_account(m_library->addAccount("imap://a")),
        m_work(m_account->addMailbox("imap://a/Work")),
        m_archive(m_account->addMailbox("imap://a/Archive")),
        m_previousSuppressor(setSoundSuppressor(QuillsortNewMailSoundSuppressor::create(1s))),
        m_application(std::make_shared<platform::Application>()),
        m_applicationGuard(m_application) {
    // The order of adding fixes the numbers: the library's change lists name these messages 1, 2
    // and 3, which are also the numbers message(n) takes.
    for (const char* subject : {"one", "two", "three"}) {
      m_messages.push_back(m_library->addMessage({.subject = subject}));
    }
    // Message 4 already lies in Work, which makes it the one message for which a copy or move to
    // Work has its own mailbox as the target.
    m_messages.push_back(m_library->addMessage({.mailbox = m_work, .subject = "four"}));
  }
  ~RuleResultsTest() override { setSoundSuppressor(std::move(m_previousSuppressor)); }

  // Message n (1-based).
  const mailhost::MessagePtr& message(int n) const { return m_messages.at(n - 1); }

  // Adds results for messages (by number), then executes them for the whole inbox batch.
  std::shared_ptr<QuillsortRuleResults> run(const std::vector<std::pair<int, Fill>>& additions) {
    // The batch handed to execute is the full list of four messages, however few got results, so
    // the sound vote is measured against 4 here. Tests that need another batch size call execute
    // themselves.
    auto results = QuillsortRuleResults::create();
    for (const auto& [n, fill] : additions) results->addResult(ruleResult(fill), message(n));
    results->execute(*m_library->store(), m_messages);
    return results;
  }

  // Members are initialised in this order and destroyed in reverse. The library must come before
  // the guard that installs it and the account made from it, and the application before its guard.
  std::shared_ptr<FakeMailLibrary> m_library;
  testing_support::MailLibraryGuard m_installed;
  std::shared_ptr<testing_support::FakeMailAccount> m_account;
  std::shared_ptr<testing_support::FakeMailboxUid> m_work;
  std::shared_ptr<testing_support::FakeMailboxUid> m_archive;
  std::shared_ptr<QuillsortNewMailSoundSuppressor> m_previousSuppressor;
  std::shared_ptr<platform::Application> m_application;
  testing_support::ApplicationGuard m_applicationGuard;
  mailhost::MessageList m_messages;
  testing_support::LogCapture m_log;
};

// Compares the exact sequence of library calls. For example, flagged for 1, read for 2 and flagged
// for 3 make two groups, flagged [1,3] and read [2], and flagged is called first because its key
// appeared first. Across kinds the order of adding does not count: a move added first is still
// carried out after the flags and the copies.
TEST_F(RuleResultsTest, OneLibraryCallPerFlagSetAndDestinationInBatchOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, Fill>> additions;
    Lines changes;
  };
  const Case cases[] = {
      {"two rules for one message give two flag groups",
       {{1, kMarkRead}, {1, kMarkFlagged}},
       {"setFlags {MessageIsRead=1} for [1]", "setFlags {MessageIsFlagged=1} for [1]"}},
      {"one group for many messages, in the order added",
       {{3, kMarkRead}, {1, kMarkRead}, {2, kMarkRead}},
       {"setFlags {MessageIsRead=1} for [3,1,2]"}},
      {"groups in the order their keys first appeared",
       {{1, kMarkFlagged}, {2, kMarkRead}, {3, kMarkFlagged}},
       {"setFlags {MessageIsFlagged=1} for [1,3]", "setFlags {MessageIsRead=1} for [2]"}},
      {"a message given the same flags twice is listed twice",
       {{1, kMarkRead}, {1, kMarkRead}},
       {"setFlags {MessageIsRead=1} for [1,1]"}},
      {"an empty flag dictionary adds nothing", {{1, [](QuillsortRuleResult&) {}}}, {}},
      {"flags, then copies, then moves",
       {{1, kMoveToArchive}, {1, kCopyToWork}, {2, kMarkRead}, {2, kMoveToArchive}},
       {"setFlags {MessageIsRead=1} for [2]", "copy [1] to imap://a/Work",
        "move [1,2] to imap://a/Archive"}},
      {"nothing is copied or moved into its own mailbox",
       {{4, kCopyToWork}, {4, kMoveToWork}, {1, kMoveToWork}},
       {"move [1] to imap://a/Work"}},
      {"destinations that do not exist are left out silently",
       {{1,
         [](QuillsortRuleResult& r) {
           // The first destination has an unknown mailbox, the second an unknown account, and the
           // third exists. Placing the valid one last shows that a destination left out does not
           // end the merging of the rest.
           r.copyToAccount("imap://a", "imap://a/Gone");
           r.copyToAccount("imap://nobody", "imap://a/Work");
           r.copyToAccount("imap://a", "imap://a/Archive");
         }}},
       {"copy [1] to imap://a/Archive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The library is shared by the cases, so without this the changes of earlier cases would be
    // compared again. The log is not cleared and needs no clearing as long as each case expects it
    // to be empty.
    m_library->clearCalls();
    run(c.additions);
    EXPECT_EQ(m_library->changes(), c.changes);
    EXPECT_EQ(m_log.lines(), Lines{});
  }
}

// Nothing is executed here; the getters show the merged state. Three results for message 1 leave
// only the last colour and sound, while their votes add up to 3.
TEST_F(RuleResultsTest, SingleValuedEffectsTakeTheLastAndCountsAccumulate) {
  auto results = QuillsortRuleResults::create();
  for (const char* colour : {"FF0000", "00FF00", "0000FF"}) {
    results->addResult(ruleResult([&](QuillsortRuleResult& r) {
                         r.setColour(colour);
                         r.setSound(std::string("/s/") + colour + ".caf");
                         r.setSuppressSound(true);
                       }),
                       message(1));
  }
  results->addResult(ruleResult([](QuillsortRuleResult& r) {
                       r.setVibrate(true);
                       r.setAlert(true);
                       r.setDisplaySubject(true);
                       // Two commands in one result become two entries, each paired with the
                       // message the result was added for.
                       r.cmds() = {"/c/a", "/c/b"};
                       r.setRepeatSeconds(60);
                     }),
                     message(2));
  results->addResult(ruleResult([](QuillsortRuleResult& r) { r.setRepeatSeconds(30); }),
                     message(2));
  // A second handle object of message 2 is the same key of the reminders.
  results->addResult(
      ruleResult([](QuillsortRuleResult& r) { r.setRepeatSeconds(10); }),
      m_library->anotherHandleFor(static_cast<const testing_support::FakeMessage&>(*message(2))));

  EXPECT_EQ(results->colour(), "0000FF");
  EXPECT_EQ(results->sound(), "/s/0000FF.caf");
  EXPECT_EQ(results->soundSuppressionVotes(), 3u);
  EXPECT_TRUE(results->vibrate());
  ASSERT_EQ(results->alerts().size(), 1u);
  EXPECT_EQ(results->alerts()[0].message, message(2));
  EXPECT_FALSE(results->alerts()[0].displaySender);
  EXPECT_TRUE(results->alerts()[0].displaySubject);
  ASSERT_EQ(results->cmds().size(), 2u);
  EXPECT_EQ(results->cmds()[1].cmd, "/c/b");
  EXPECT_EQ(results->cmds()[1].message, message(2));
  // The 60, 30 and 10 second reminders fall under one key although the last came through another
  // handle, so the entry at index 2 is the 10 second one.
  ASSERT_EQ(results->repeats().size(), 1u);
  const auto* reminders = results->repeats().find(mailhost::MessageKey{message(2)});
  ASSERT_NE(reminders, nullptr);
  ASSERT_EQ(reminders->size(), 3u);
  EXPECT_EQ((*reminders)[2]->repeatSeconds(), 10);
}

// The vote compares a plain count with the batch size: 2 votes suppress for a batch of 2 but not
// for 3, and who cast them does not matter. A batch of 0 needs 0 votes and so suppresses too. A
// rule's own sound suppresses without a vote.
TEST_F(RuleResultsTest, NewMailSoundIsSuppressedWhenEveryMessageVotesOrARuleHasASound) {
  const Fill withSound = [](QuillsortRuleResult& r) { r.setSound("/s/a.caf"); };
  struct Case {
    const char* name;
    std::vector<std::pair<int, Fill>> additions;
    std::size_t batchSize;
    bool suppressed;
  };
  const Case cases[] = {
      {"each of two messages votes", {{1, kVoteSuppress}, {2, kVoteSuppress}}, 2, true},
      {"one of two votes", {{1, kVoteSuppress}}, 2, false},
      {"two votes for one message equal two messages",
       {{1, kVoteSuppress}, {1, kVoteSuppress}},
       2,
       true},
      {"the batch counts messages outside the inbox too",
       {{1, kVoteSuppress}, {2, kVoteSuppress}},
       3,
       false},
      {"a sound without votes", {{1, withSound}}, 2, true},
      {"an empty batch", {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pending suppression stays until a sound request uses it up, and no request is made here,
    // so a shared suppressor would carry true into the next case. The returned pointer can be
    // dropped because the suppressor from before the test is held in m_previousSuppressor.
    setSoundSuppressor(QuillsortNewMailSoundSuppressor::create(1s));
    auto results = QuillsortRuleResults::create();
    for (const auto& [n, fill] : c.additions) results->addResult(ruleResult(fill), message(n));
    const mailhost::MessageList batch(m_messages.begin(), m_messages.begin() + c.batchSize);
    platform::setSoundServerEnabled(false);
    results->execute(*m_library->store(), batch);
    EXPECT_EQ(soundSuppressor().suppressionPending(), c.suppressed);
  }
  // Lets sound work begun by the case with a sound end before the fixture is torn down.
  EXPECT_TRUE(platform::waitUntilSoundsFinished(10s));
}

// Each case builds its own library, so message numbers and the count of calls towards the injected
// failure start afresh.
TEST(RuleResultsFailures, AFailingCallIsLoggedAndTheNextGroupFollows) {
  struct Case {
    const char* name;
    const char* operation;
    Failure failure;
    const char* log;
  };
  // nth counts calls of the named operation. Copies and moves both go through copyMessages, and
  // copies run first, so call 1 is the copy to Work and call 2 the move to Archive.
  const Case cases[] = {
      {"flags",
       "setFlagsFromDictionary",
       {.reason = "disk full", .nth = 1},
       "Quillsort: Unable to set flags {MessageIsRead = 1} for messages (<message 1 \"one\">, "
       "<message 2 \"two\">) in store <store main>: NSInternalInconsistencyException: disk full"},
      {"copy",
       "copyMessages",
       {.name = "NSRangeException", .nth = 1},
       "Quillsort: Unable to copy messages (<message 1 \"one\">) to mailbox <mailbox "
       "imap://a/Work>: NSRangeException: injected failure"},
      {"move",
       "copyMessages",
       {.nth = 2},
       "Quillsort: Unable to move messages messages (<message 2 \"two\">) to mailbox <mailbox "
       "imap://a/Archive>: NSInternalInconsistencyException: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Given three inbox messages, two to be marked read, one flagged, one copied and one moved,
    // and one of the calls failing, expect every call made and the one failure logged.
    auto library = std::make_shared<FakeMailLibrary>();
    testing_support::MailLibraryGuard installed(library);
    auto account = library->addAccount("imap://a");
    account->addMailbox("imap://a/Work");
    account->addMailbox("imap://a/Archive");
    mailhost::MessageList messages;
    for (const char* subject : {"one", "two", "three"}) {
      messages.push_back(library->addMessage({.subject = subject}));
    }
    auto previous = setSoundSuppressor(QuillsortNewMailSoundSuppressor::create(1s));
    testing_support::LogCapture log;
    library->failOn(c.operation, c.failure);

    auto results = QuillsortRuleResults::create();
    for (const auto& [n, fill] : std::vector<std::pair<int, Fill>>{{1, kMarkRead},
                                                                   {2, kMarkRead},
                                                                   {3, kMarkFlagged},
                                                                   {1, kCopyToWork},
                                                                   {2, kMoveToArchive}}) {
      results->addResult(ruleResult(fill), messages.at(n - 1));
    }
    EXPECT_NO_THROW(results->execute(*library->store(), messages));
    // Reached even if execute raises, since EXPECT_NO_THROW catches it, so the previous suppressor
    // is put back either way.
    setSoundSuppressor(std::move(previous));

    // The failing call is recorded as well, which is why one list fits the three cases.
    EXPECT_EQ(
        library->changes(),
        (Lines{"setFlags {MessageIsRead=1} for [1,2]", "setFlags {MessageIsFlagged=1} for [3]",
               "copy [1] to imap://a/Work", "move [2] to imap://a/Archive"}));
    EXPECT_EQ(log.lines(), Lines{c.log});
  }
}

TEST_F(RuleResultsTest, ADestinationThatVanishedBeforeExecutionIsSkippedSilently) {
  auto results = QuillsortRuleResults::create();
  results->addResult(ruleResult(kCopyToWork), message(1));
  results->addResult(ruleResult(kMoveToArchive), message(2));
  // Both mailboxes existed when the results were added, so the copy group is already there.
  // Leaving it out now depends on execute finding that the mailbox is gone.
  m_account->removeMailbox("imap://a/Work");
  results->execute(*m_library->store(), m_messages);
  EXPECT_EQ(m_library->changes(), Lines{"move [2] to imap://a/Archive"});
  EXPECT_EQ(m_log.lines(), Lines{});
}

TEST_F(RuleResultsTest, VibratesOnceForTheBatch) {
  platform::setSoundServerEnabled(false);
  std::atomic<int> vibrations = 0;
  auto previous = platform::setVibrationObserver([&] { ++vibrations; });
  const Fill vibrate = [](QuillsortRuleResult& r) { r.setVibrate(true); };
  run({{1, vibrate}, {2, vibrate}, {3, vibrate}});
  // Must come before the observer is replaced: a late vibration would otherwise go uncounted, and
  // the observer refers to the local counter.
  EXPECT_TRUE(platform::waitUntilSoundsFinished(10s));
  platform::setVibrationObserver(std::move(previous));
  EXPECT_EQ(vibrations, 1);
}

// Given a recording command in the commands folder and the main run loop running.
class RuleResultsMainThreadTest : public RuleResultsTest {
 protected:
  // The recorder lies in its own folder under data/commands/record-arguments, and the fixture maps
  // the data folder to that folder's data directory. The command therefore reaches the recorder
  // only if this stored path is mapped before it is run.
  static constexpr const char* kStoredCommand = "/usr/share/quillsort/commands/record-arguments";

  static platform::PathMapping mappingWithData(std::string folder) {
    auto mapping = platform::defaultPathMapping();
    mapping.data = std::move(folder);
    return mapping;
  }

  RuleResultsMainThreadTest()
      : m_recorder("data/commands/record-arguments"),
        m_paths(mappingWithData(m_recorder.folder() + "/data/")) {
    platform::setSoundServerEnabled(false);
  }
  // Runs while m_loop still exists, as members are destroyed after this body. Active reminders are
  // process-wide, so a 60 second one left behind would show up in later tests.
  ~RuleResultsMainThreadTest() override {
    m_loop.runOnMain([] { QuillsortRepeatResult::cancelRepeats(); });
  }

  // The recorder comes first because the path mapping is built from its folder. The loop comes
  // last and is thus destroyed first, while the recorder and the mapping are still there.
  testing_support::ArgumentRecorder m_recorder;
  testing_support::PathMappingGuard m_paths;
  testing_support::MainLoopThread m_loop;
};

TEST_F(RuleResultsMainThreadTest, CommandsAlwaysRunButRemindersOnlyInTheBackground) {
  const Fill commandAndReminder = [](QuillsortRuleResult& r) {
    r.cmds().push_back(kStoredCommand);
    r.setVibrate(true);
    r.setRepeatSeconds(60);
  };
  struct Case {
    bool foreground;
    std::size_t reminders;
  };
  // Foreground goes first because the background case leaves its reminder active; in the other
  // order the foreground case would count 1 instead of 0.
  const Case cases[] = {{true, 0}, {false, 1}};
  // This counter hides the fixture's run method, hence the qualified call below. It gives
  // waitForRun the index of the expected run, 0 and then 1, which proves a separate command run
  // for each case.
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foreground ? "foreground" : "background");
    m_loop.runOnMain([&] { m_application->setForeground(c.foreground); });
    RuleResultsTest::run({{1, commandAndReminder}});
    // Work posted to the main thread has to finish before the reminders are counted.
    m_loop.drain();
    EXPECT_TRUE(m_recorder.waitForRun(run++).has_value());
    m_loop.runOnMain(
        [&] { EXPECT_EQ(QuillsortRepeatResult::activeRepeats().size(), c.reminders); });
  }
}

// The block drops the test's only pointer to the results, and execute does not wait for the
// alerts. If the loop gets to showAlerts later, the posted call's own shared pointer is what keeps
// the object alive.
TEST_F(RuleResultsMainThreadTest, AlertsAreShownOnTheMainThreadAfterTheCallerLetGo) {
  {
    auto results = QuillsortRuleResults::create();
    results->addResult(ruleResult([](QuillsortRuleResult& r) {
                         r.setAlert(true);
                         r.setDisplaySubject(true);
                       }),
                       message(1));
    results->execute(*m_library->store(), m_messages);
  }
  m_loop.drain();
  EXPECT_EQ(m_application->presentationHistory().size(), 1u);
}

}  // namespace
