/*
 * Reports batches to the driver against a fake mail library and checks what came of them through
 * the library's recorded changes, the captured log and the sound suppressor. The fixture replaces
 * state that belongs to the whole process, so it has to be put back after each test. A typical
 * test loads a rule set into the driver state, then calls processNewMessages or a hook body and
 * compares the outcome. The numbers in expected lines are the fake library's message numbers, so
 * the order in which a test creates its messages matters.
 */
#include "mail/driver.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/rule_results.h"
#include "mail/sound_suppressor.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "testing/application_guard.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"
#include "testing/rule_builders.h"

namespace {

using namespace std::chrono_literals;
using testing_support::actionOf;
using testing_support::batchOf;
using testing_support::FakeMailLibrary;
using testing_support::folderAction;
using testing_support::ruleSetWith;
using testing_support::ruleWith;
using testing_support::textCondition;
using Lines = std::vector<std::string>;

// Given a library with one account "imap://a" (inbox and "Work"), a fresh sound suppressor, an
// application in the background and a clean driver state; the state is cleaned again afterwards.
class DriverTest : public ::testing::Test {
 protected:
  // setSoundSuppressor installs the new suppressor and hands back the one it replaced, so this one
  // initialiser both makes the swap and keeps what the destructor must restore.
  DriverTest()
      : m_library(std::make_shared<FakeMailLibrary>()),
        m_installed(m_library),
        m_account(m_library->addAccount("imap://a")),
        m_work(m_account->addMailbox("imap://a/Work")),
        m_previousSuppressor(setSoundSuppressor(QuillsortNewMailSoundSuppressor::create(1s))),
        m_applicationGuard(std::make_shared<platform::Application>()) {
    resetDriverState();
  }
  // The body runs before the members go, so the driver lets go of rules, batch and hook while the
  // fake library still exists. Removing the hook matters most: a test's hook may refer to locals
  // of its body, which are gone by now.
  ~DriverTest() override {
    resetDriverState();
    setSoundSuppressor(std::move(m_previousSuppressor));
  }

  static void resetDriverState() {
    // Assigning a fresh Guarded also clears lastBatch, which setCurrentRules leaves alone.
    driverState().withRuleSetLock(
        [](QuillsortDriverState::Guarded& guarded) { guarded = QuillsortDriverState::Guarded{}; });
    driverState().setStoreFieldsForMessage(nullptr);
  }

  mailhost::MessagePtr inboxMessage(const char* subject) {
    // No mailbox is named, and the tests rely on the fake then placing the message in the
    // account's inbox.
    return m_library->addMessage({.subject = subject, .senders = {"Ann <ann@x.org>"}});
  }
  mailhost::MessagePtr workMessage(const char* subject) {
    // Work is not the account's primary mailbox, so isInInbox answers no and the rules skip the
    // message outside display mode.
    return m_library->addMessage({.mailbox = m_work, .subject = subject});
  }

  // A rule set whose one rule marks every message read.
  static std::shared_ptr<Quillsort> markEverythingRead(bool enabled = true) {
    // The empty condition list is what makes the rule match everything. Each call returns a new
    // rule set object, so loading it counts as a reload.
    return ruleSetWith({ruleWith("Read", {}, {actionOf("Mark as read")})}, enabled);
  }

  // The order of these members is the order of initialisation: the guard and the account need
  // m_library, and m_work needs m_account.
  std::shared_ptr<FakeMailLibrary> m_library;
  testing_support::MailLibraryGuard m_installed;
  std::shared_ptr<testing_support::FakeMailAccount> m_account;
  std::shared_ptr<testing_support::FakeMailboxUid> m_work;
  std::shared_ptr<QuillsortNewMailSoundSuppressor> m_previousSuppressor;
  testing_support::ApplicationGuard m_applicationGuard;
  testing_support::LogCapture m_log;
};

// Follows lastBatch through sequences of reports. A report of the remembered list object is
// dropped, another list replaces it, and a report while the rules are off or absent clears it
// unless it is that same object.
TEST_F(DriverTest, ABatchObjectIsTakenOnceAndTheSwitchForgetsIt) {
  enum class Rules { On, Off, None };
  struct Step {
    char batch;  // 'A', or 'B': a new list object holding the same messages.
    Rules rules;
    bool otherStore = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Counted as library changes: the batch has one inbox message and the rule set one rule, so a
    // run makes exactly one setFlags call.
    std::size_t runs;
  };
  // For "taken, another batch while off, then again", A runs and is remembered, B finds the rules
  // off and clears the memory, and A runs a second time, which gives 2. In "A, B, A" only the
  // latest list is remembered, so A is new again at the third step.
  const Case cases[] = {
      {"the same batch twice", {{'A', Rules::On}, {'A', Rules::On}}, 1},
      {"the same batch to two stores", {{'A', Rules::On}, {'A', Rules::On, true}}, 1},
      {"a new list with the same messages", {{'A', Rules::On}, {'B', Rules::On}}, 2},
      {"A, B, A", {{'A', Rules::On}, {'B', Rules::On}, {'A', Rules::On}}, 3},
      {"switched off, then on", {{'A', Rules::Off}, {'A', Rules::On}}, 1},
      // Reported again while taken, a batch is skipped before the switch is looked at.
      {"taken, reported again while off",
       {{'A', Rules::On}, {'A', Rules::Off}, {'A', Rules::On}},
       1},
      {"taken, another batch while off, then again",
       {{'A', Rules::On}, {'B', Rules::Off}, {'A', Rules::On}},
       2},
      {"no rules loaded", {{'A', Rules::None}}, 0},
  };
  // A second store shows that the list object alone decides; which store reports it plays no part.
  const auto other = m_library->addStore("other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetDriverState();
    m_library->clearCalls();
    const mailhost::MessageList messages{inboxMessage("one")};
    const auto a = batchOf(messages);
    const auto b = batchOf(messages);
    for (const auto& step : c.steps) {
      // Every step loads a new rule set object, yet the same batch twice still gives one run,
      // because a reload does not touch lastBatch.
      driverState().setCurrentRules(
          step.rules == Rules::None ? nullptr : markEverythingRead(step.rules == Rules::On));
      mailhost::LibraryStore& store = step.otherStore ? *other : *m_library->store();
      processNewMessages(store, step.batch == 'A' ? a : b);
    }
    EXPECT_EQ(m_library->changes().size(), c.runs);
  }
}

// With the switch off the driver returns before any results exist, so no vote on the sound takes
// place. That differs from an empty batch under enabled rules, which does suppress.
TEST_F(DriverTest, SwitchedOffRulesSuppressNothing) {
  driverState().setCurrentRules(
      ruleSetWith({ruleWith("Quiet", {}, {actionOf("Suppress new mail sound")})}, false));
  processNewMessages(*m_library->store(), batchOf({inboxMessage("one")}));
  EXPECT_FALSE(soundSuppressor().suppressionPending());
}

TEST_F(DriverTest, OnlyInboxMessagesAreEvaluatedButAllCountForTheSoundVote) {
  driverState().setCurrentRules(ruleSetWith(
      {ruleWith("Quiet", {}, {actionOf("Suppress new mail sound"), actionOf("Mark as read")})}));
  struct Case {
    const char* name;
    std::vector<bool> inInbox;
    Lines changes;
    bool suppressed;
  };
  // Message numbers run on across the cases, since clearCalls does not restart them: the first
  // case creates 1 and 2, the second 3 and 4. In the first case one of two messages asks for
  // silence, which is not unanimous. An empty batch has no message against it and so counts as
  // agreed.
  const Case cases[] = {
      {"one of two in the inbox", {true, false}, {"setFlags {MessageIsRead=1} for [1]"}, false},
      {"both in the inbox", {true, true}, {"setFlags {MessageIsRead=1} for [3,4]"}, true},
      {"an empty batch", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case leaves a suppression pending, which would carry over into the third without
    // a new suppressor.
    setSoundSuppressor(QuillsortNewMailSoundSuppressor::create(1s));
    m_library->clearCalls();
    mailhost::MessageList messages;
    for (bool inbox : c.inInbox) messages.push_back(inbox ? inboxMessage("m") : workMessage("m"));
    processNewMessages(*m_library->store(), batchOf(messages));
    EXPECT_EQ(m_library->changes(), c.changes);
    EXPECT_EQ(soundSuppressor().suppressionPending(), c.suppressed);
  }
}

// The rule set is passed directly and never loaded, so it is prepared for this call alone. The
// results are not executed, which is why the flags are collected but the library sees no change.
TEST_F(DriverTest, DisplayModeConsidersEveryMailboxAndChangesNothing) {
  auto highlight = actionOf("Highlight");
  highlight->setColour("00FF00");
  const auto ruleSet = ruleSetWith({ruleWith("Green", {}, {highlight, actionOf("Mark as read")})});
  const auto results =
      resultsForMessages(*ruleSet, {inboxMessage("one"), workMessage("two")}, true, false);
  EXPECT_EQ(results->colour(), "00FF00");
  ASSERT_EQ(results->flagsForMessages().size(), 1u);
  // Both messages are held under the one flag entry, including the one in Work, because display
  // mode skips the inbox test.
  EXPECT_EQ(results->flagsForMessages().begin()->second.size(), 2u);
  EXPECT_EQ(m_library->changes(), Lines{});
}

TEST_F(DriverTest, StopProcessingEndsTheRulesOfThatMessageOnly) {
  auto disabled = ruleWith("Off", {}, {actionOf("Delete message")});
  // Placed first so that a disabled rule which was run by mistake would show up as a deletion.
  disabled->setEnabled(false);
  driverState().setCurrentRules(ruleSetWith({
      disabled,
      ruleWith("Urgent", {textCondition("Subject", "contains", "urgent")},
               {actionOf("Mark as flagged"), actionOf("Stop processing rules")}),
      ruleWith("Read", {}, {actionOf("Mark as read")}),
  }));
  // Message 1 matches "Urgent", whose stop leaves the loop over the rules before "Read" is
  // reached. Message 2 does not match it, so it goes on to "Read" with no trace of the earlier
  // stop.
  processNewMessages(*m_library->store(),
                     batchOf({inboxMessage("urgent: call"), inboxMessage("later")}));
  EXPECT_EQ(m_library->changes(),
            (Lines{"setFlags {MessageIsFlagged=1} for [1]", "setFlags {MessageIsRead=1} for [2]"}));
}

// The fixture creates no Gone mailbox. The copy to it is expected to drop out without a library
// call and without a log line, while the moves of the later rules go ahead.
TEST_F(DriverTest, MatchingMessagesShareOneCallPerDestination) {
  driverState().setCurrentRules(ruleSetWith({
      ruleWith("Gone", {}, {folderAction("Copy to folder", "imap://a", "imap://a/Gone")}),
      ruleWith("File", {}, {folderAction("Move to folder", "imap://a", "imap://a/Work")}),
      ruleWith("Again", {}, {folderAction("Move to folder", "imap://a", "imap://a/Work")}),
  }));
  // Messages form the outer loop and rules the inner one, so message 1 is added by "File" and
  // "Again" before message 2 is reached.
  processNewMessages(*m_library->store(), batchOf({inboxMessage("one"), inboxMessage("two")}));
  // Each message's second move is to the same place; the library is told of each once per rule.
  EXPECT_EQ(m_library->changes(), Lines{"move [1,1,2,2] to imap://a/Work"});
  EXPECT_EQ(m_log.lines(), Lines{});
}

// Runs both overloads of messagesWereAdded through the same checks: the arguments arrive
// unchanged, the window is open during the replaced call, the rules run after it, and a failure
// closes the window.
TEST_F(DriverTest, HookBodiesHoldTheSoundWindowAroundTheReplacedCallAndTheRules) {
  driverState().setCurrentRules(markEverythingRead());
  // An arbitrary date; the driver only passes it on and does not filter the batch by it.
  const auto earliest = platform::Clock::TimePoint(1000h);
  struct Case {
    const char* name;
    std::function<void(mailhost::LibraryStore&, const mailhost::Batch&, bool,
                       std::function<void()>)>
        report;
  };
  // Each report checks the arguments the replaced call received, then runs `during` in it.
  const Case cases[] = {
      {"without a date",
       [](mailhost::LibraryStore& store, const mailhost::Batch& batch, bool incremental,
          std::function<void()> during) {
         messagesWereAdded(store, batch, incremental,
                           [&](mailhost::LibraryStore& s, const mailhost::Batch& b, bool i) {
                             EXPECT_EQ(&s, &store);
                             EXPECT_EQ(b, batch);
                             EXPECT_EQ(i, incremental);
                             during();
                           });
       }},
      {"with the earliest received date",
       [earliest](mailhost::LibraryStore& store, const mailhost::Batch& batch, bool incremental,
                  std::function<void()> during) {
         messagesWereAdded(store, batch, incremental, earliest,
                           [&](mailhost::LibraryStore& s, const mailhost::Batch& b, bool i,
                               std::optional<platform::Clock::TimePoint> date) {
                             EXPECT_EQ(&s, &store);
                             EXPECT_EQ(b, batch);
                             EXPECT_EQ(i, incremental);
                             EXPECT_EQ(date, earliest);
                             during();
                           });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_library->clearCalls();
    const auto batch = batchOf({inboxMessage("one")});
    // Starts at zero so that a replaced call that was never made fails the check for one window.
    std::uint32_t windowsDuringCall = 0;
    c.report(*m_library->store(), batch, true, [&] {
      windowsDuringCall = soundSuppressor().rulesThreads();
      EXPECT_EQ(m_library->changes(), Lines{}) << "the rules ran before the replaced call";
    });
    EXPECT_EQ(windowsDuringCall, 1u);
    EXPECT_EQ(soundSuppressor().rulesThreads(), 0u);
    EXPECT_EQ(m_library->changes().size(), 1u);

    // When the replaced call fails, the window closes, the failure passes on and the rules do
    // not run; the batch is not taken, so a later report of it runs.
    m_library->clearCalls();
    const auto failing = batchOf({inboxMessage("two")});
    // The exception leaves through the window object's destructor, which is what brings the count
    // back to zero below.
    EXPECT_THROW(c.report(*m_library->store(), failing, false,
                          [] { throw platform::Exception("NSGenericException", "host"); }),
                 platform::Exception);
    EXPECT_EQ(soundSuppressor().rulesThreads(), 0u);
    EXPECT_EQ(m_library->changes(), Lines{});
    // The failure came before processNewMessages was entered, so lastBatch still names the earlier
    // batch and this direct report is not taken for a repeat.
    processNewMessages(*m_library->store(), failing);
    EXPECT_EQ(m_library->changes().size(), 1u);
  }
}

// Given the main run loop running and a new-mail sound that the mail application asks for while
// it handles the report (inside the replaced store operation), expect the sound to wait for the
// batch's rules and then be heard, or swallowed when the batch votes for that or plays a sound of
// its own (which it plays once).
TEST_F(DriverTest, NewMailSoundAskedForDuringTheReportWaitsForTheBatchsVerdict) {
  constexpr const char* kOwnSound = "/usr/share/quillsort/sounds/missing-own.caf";
  auto ownSound = actionOf("Play a sound");
  ownSound->setSound(kOwnSound);
  struct Case {
    const char* name;
    std::shared_ptr<Quillsort> rules;
    // How often the host's own new-mail sound plays; a sound played by a rule shows only in the
    // log.
    int heard;
    Lines log;
  };
  // Marking both messages read silences the host's sound although no rule asks for that by name.
  // The rule with its own sound matches two messages, yet a single log line is expected, which
  // proves one play for the batch.
  const Case cases[] = {
      {"no rule asks for silence",
       ruleSetWith({ruleWith("Flag", {}, {actionOf("Mark as flagged")})}),
       1,
       {}},
      {"every message is marked read", markEverythingRead(), 0, {}},
      // The sound names no file, so its one play leaves the platform's line in the log.
      {"a rule plays its own sound",
       ruleSetWith({ruleWith("Own", {}, {ownSound})}),
       0,
       {std::string("Quillsort: Unable to create system sound ID for ") + kOwnSound + ": 1"}},
  };
  testing_support::MainLoopThread loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.clear();
    // Long enough that only the end of the report can let the request decide in time.
    auto suppressor = QuillsortNewMailSoundSuppressor::create(60s);
    setSoundSuppressor(suppressor);
    driverState().setCurrentRules(c.rules);
    std::atomic<int> heard = 0;
    // The sounds controller's hooked playNewMailSound: its replaced implementation is the sound.
    std::function<void()> playNewMailSound;
    // The function hands itself over as the request to repeat, so a postponed request comes back
    // through the same hook. It is declared before it is assigned because the lambda refers to it
    // by reference.
    playNewMailSound = [&] {
      suppressor->newMailSoundRequested(playNewMailSound, [&] { ++heard; });
    };

    messagesWereAdded(*m_library->store(), batchOf({inboxMessage("one"), inboxMessage("two")}),
                      false, [&](mailhost::LibraryStore&, const mailhost::Batch&, bool) {
                        playNewMailSound();
                        // Checked while the replaced call is still running, when the batch's rules
                        // have not been evaluated and no verdict can exist.
                        EXPECT_EQ(heard, 0) << "played before the rules ran";
                      });

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // For the silent cases the first test is false at once, so only the pending suppression is
    // waited for. The ten-second limit turns a lost sound into a failed check, and being far below
    // the suppressor's 60 seconds it keeps that timeout from deciding the outcome.
    while ((heard < c.heard || suppressor->suppressionPending()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // Must come before the checks and before the end of the iteration: work queued on the loop may
    // still use heard and playNewMailSound, which are captured by reference and local to this
    // pass.
    loop.drain();
    EXPECT_EQ(heard, c.heard);
    EXPECT_FALSE(suppressor->suppressionPending()) << "the suppression was not used up";
    EXPECT_EQ(m_log.lines(), c.log);
  }
}

// Puts one failure at a time at a different depth of the run and checks that just that item is
// lost: a message at the inbox test, a rule on a message, or the rest of one merge.
TEST_F(DriverTest, FailuresAreLoggedPerItemAndWorkGoesOn) {
  // No such comparator exists. The rule set still loads and the failure appears on evaluation,
  // hence one log line per message instead of one per batch.
  auto broken =
      ruleWith("Broken", {textCondition("Subject", "is like", "x")}, {actionOf("Mark as flagged")});
  // The flag is merged before the copy. When the account lookup fails for message 1, its flag is
  // already in the results, so the flag call names [1,2] and the copy call only [2]. The failure
  // ends that rule alone, and "Read" still handles both messages.
  auto copying = ruleWith(
      "Copying", {},
      {actionOf("Mark as flagged"), folderAction("Copy to folder", "imap://a", "imap://a/Work")});
  auto read = ruleWith("Read", {}, {actionOf("Mark as read")});
  struct Case {
    const char* name;
    std::shared_ptr<Quillsort> rules;
    // These lambdas reach m_library and m_account through the fixture when they are called, so
    // they act on the objects the loop has just made, not on those present when the table was
    // built.
    std::function<void()> inject;
    Lines changes;
    Lines log;
  };
  const Case cases[] = {
      {"the inbox test of one message",
       ruleSetWith({read}),
       [&] { m_account->failOn("primaryMailboxUid", {.nth = 1}); },
       {"setFlags {MessageIsRead=1} for [2]"},
       {"Quillsort: Unable to get inbox for account <account imap://a>; skipping rules: "
        "NSInternalInconsistencyException: injected failure"}},
      {"an unknown comparator fails its rule on every message",
       ruleSetWith({broken, read}),
       [] {},
       {"setFlags {MessageIsRead=1} for [1,2]"},
       {"Quillsort: Unable to process rule \"Broken\" for message <message 1 \"one\">: "
        "NSInvalidArgumentException: +[QuillsortConditionComparator compare_is_like:withObject:]: "
        "unrecognized selector",
        "Quillsort: Unable to process rule \"Broken\" for message <message 2 \"two\">: "
        "NSInvalidArgumentException: +[QuillsortConditionComparator compare_is_like:withObject:]: "
        "unrecognized selector"}},
      // The per-rule result is merged step by step; what was merged before the failure stays.
      {"a failure while merging a copy",
       ruleSetWith({copying, read}),
       [&] { m_library->failOn("accountWithURLString", {.reason = "offline", .nth = 1}); },
       {"setFlags {MessageIsFlagged=1} for [1,2]", "setFlags {MessageIsRead=1} for [1,2]",
        "copy [2] to imap://a/Work"},
       {"Quillsort: Unable to process rule \"Copying\" for message <message 1 \"one\">: "
        "NSInternalInconsistencyException: offline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh library each time, so the messages are 1 and 2 again.
    m_library = std::make_shared<FakeMailLibrary>();
    // m_installed was built with the constructor's library, so the new one needs its own guard for
    // this pass.
    testing_support::MailLibraryGuard installed(m_library);
    // Replaced along with the library, because the first case injects its failure through
    // m_account. m_work still names a mailbox of the first library, so workMessage would not fit
    // here.
    m_account = m_library->addAccount("imap://a");
    m_account->addMailbox("imap://a/Work");
    m_log.clear();
    // The injected failures hit the first call of their kind (nth = 1), so this comes after the
    // set-up and right before the run; message 1 fails and message 2 succeeds.
    c.inject();
    driverState().setCurrentRules(c.rules);
    processNewMessages(*m_library->store(), batchOf({inboxMessage("one"), inboxMessage("two")}));
    EXPECT_EQ(m_library->changes(), c.changes);
    EXPECT_EQ(m_log.lines(), c.log);
  }
}

// Given two rules reading the subject and a batch whose first message has none, expect both
// rules to fail on that message and the second message to be evaluated on its own subject.
TEST_F(DriverTest, AMissingFieldFailsEveryRuleReadingItOnThatMessageOnly) {
  // The subject "two" contains "t" and, with case ignored, ends with "O", so both rules match
  // message 2.
  driverState().setCurrentRules(ruleSetWith(
      {ruleWith("First", {textCondition("Subject", "contains", "t")}, {actionOf("Mark as read")}),
       ruleWith("Second", {textCondition("Subject", "ends with", "O")},
                {actionOf("Mark as flagged")})}));
  const auto untitled = m_library->addMessage({.senders = {"Ann <ann@x.org>"}});
  processNewMessages(*m_library->store(), batchOf({untitled, inboxMessage("two")}));
  EXPECT_EQ(m_library->changes(),
            (Lines{"setFlags {MessageIsRead=1} for [2]", "setFlags {MessageIsFlagged=1} for [2]"}));
  // Two lines for message 1 show that the failed read of the subject is not kept as an answer for
  // the next rule: "Second" fails for the same reason instead of quietly not matching.
  EXPECT_EQ(m_log.lines(),
            (Lines{"Quillsort: Unable to process rule \"First\" for message <message 1>: "
                   "NSInvalidArgumentException: the message has no subject",
                   "Quillsort: Unable to process rule \"Second\" for message <message 1>: "
                   "NSInvalidArgumentException: the message has no subject"}));
}

TEST_F(DriverTest, AFailureOutsideTheItemsAbandonsTheBatchForGood) {
  driverState().setCurrentRules(markEverythingRead());
  // The hook is called after the loop over the messages, outside the handler for single rules. Its
  // failure therefore discards the finished results before execute is reached, and no flag is set.
  driverState().setStoreFieldsForMessage([](const mailhost::MessagePtr&) {
    throw platform::Exception("NSGenericException", "no fields");
  });
  const auto batch = batchOf({inboxMessage("one")});
  processNewMessages(*m_library->store(), batch);
  // The batch was remembered before its run began, so this second report is skipped although the
  // first one failed. That is why a single log line is expected.
  processNewMessages(*m_library->store(), batch);
  EXPECT_EQ(m_library->changes(), Lines{});
  EXPECT_EQ(m_log.lines(), Lines{"Quillsort: Unable to process rules {enabled = 1; rules = "
                                 "(\"Read\")}: NSGenericException: no fields"});
}

// Collects the hook's calls in a list, so a test of one element shows both which message was
// handed over and that it happened once per batch.
TEST_F(DriverTest, TheLastEvaluatedMessageBecomesTheRelevantOne) {
  std::vector<mailhost::MessagePtr> stored;
  driverState().setStoreFieldsForMessage(
      [&](const mailhost::MessagePtr& message) { stored.push_back(message); });
  // A rule that matches nothing: the message counts all the same.
  driverState().setCurrentRules(ruleSetWith(
      {ruleWith("Never", {textCondition("Subject", "equals", "never")}, {actionOf("Vibrate")})}));
  const auto first = inboxMessage("one");
  const auto last = inboxMessage("three");
  // The Work message comes last in the batch but is skipped before it can be noted as processed,
  // so "three" remains the last one evaluated.
  processNewMessages(*m_library->store(), batchOf({first, last, workMessage("two")}));
  EXPECT_EQ(stored, (std::vector<mailhost::MessagePtr>{last}));

  stored.clear();
  // Without an inbox message nothing is evaluated and the hook is not called, rather than called
  // with null. The display run below does evaluate a message but passes false for storeFields.
  processNewMessages(*m_library->store(), batchOf({workMessage("four")}));
  (void)resultsForMessages(*driverState().currentRules(), {first}, true, false);
  EXPECT_EQ(stored, std::vector<mailhost::MessagePtr>{});
}

}  // namespace
