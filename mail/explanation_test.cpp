/*
 * Checks explainMessage against a fake mail library, with the clock and time zone pinned. The
 * tests go from the order in which conditions are looked at, through the contents of single
 * traces, to merged effects, stopping and failures. Each builds its rules with the shared
 * builders, explains one message and compares the returned entries.
 */
#include "mail/explanation.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/rule_result.h"
#include "model/rule.h"
#include "testing/env_guard.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/rule_builders.h"

namespace {

using namespace std::chrono;
using testing_support::actionOf;
using testing_support::conditionOf;
using testing_support::FakeMailLibrary;
using testing_support::folderAction;
using testing_support::ruleSetWith;
using testing_support::ruleWith;
using testing_support::textCondition;
using testing_support::timeCondition;
using Outcome = ConditionTrace::Outcome;
using RuleOutcome = QuillsortRuleExplanation::Outcome;
using Strings = std::vector<std::string>;

// 2026-12-16 is a Wednesday; the zone is pinned so "12:00" is the local time read.
constexpr sys_days kWednesday{year{2026} / December / 16};

// Given a library with the account "imap://a" (inbox and "Work"), a message from Ann in its
// inbox, and Wednesday noon in UTC.
class ExplanationTest : public ::testing::Test {
 protected:
  // The initialisers follow the declaration order below, which is the order C++ uses: the account
  // comes from the library, and the mailbox from the account.
  ExplanationTest()
      : m_zone("UTC"),
        m_time(kWednesday + hours(12)),
        m_library(std::make_shared<FakeMailLibrary>()),
        m_installed(m_library),
        m_account(m_library->addAccount("imap://a")),
        m_work(m_account->addMailbox("imap://a/Work")),
        m_message(m_library->addMessage(
            {.subject = "Your invoice 7", .senders = {"Ann <ann@x.org>"}, .to = {"me@x.org"}})) {}

  // Googletest builds a new fixture for each test, so the guards last for one test. Members are
  // destroyed in reverse order, so the installed-library guard goes before the library pointer it
  // was given.
  testing_support::TimeZoneGuard m_zone;
  testing_support::ManualClockGuard m_time;
  std::shared_ptr<FakeMailLibrary> m_library;
  testing_support::MailLibraryGuard m_installed;
  std::shared_ptr<testing_support::FakeMailAccount> m_account;
  std::shared_ptr<testing_support::FakeMailboxUid> m_work;
  mailhost::MessagePtr m_message;
  testing_support::LogCapture m_log;
};

// Under "Any condition" the first condition that holds ends the evaluation, under "All conditions"
// the first that fails. With invoice, bob and unread, the subject "Your invoice 7" holds at once,
// so "Any" traces one outcome; "All" goes on to bob, which fails, and traces two. Unread is not
// reached in either case.
TEST_F(ExplanationTest, ConditionsAreLookedAtInOrderUntilOneDecides) {
  const auto invoice = textCondition("Subject", "contains", "invoice");
  const auto bob = textCondition("Sender", "contains", "bob");
  const auto unread = conditionOf("Has not been read");
  struct Case {
    const char* name;
    std::vector<testing_support::ConditionPtr> conditions;
    const char* match;
    std::vector<Outcome> traced;
    bool matched;
  };
  const Case cases[] = {
      {"any: the first that holds decides",
       {invoice, bob, unread},
       "Any condition",
       {Outcome::Held},
       true},
      {"any: none holds",
       {bob, bob},
       "Any condition",
       {Outcome::DidNotHold, Outcome::DidNotHold},
       false},
      {"all: the first that fails decides",
       {invoice, bob, unread},
       "All conditions",
       {Outcome::Held, Outcome::DidNotHold},
       false},
      {"all: every one holds",
       {invoice, unread},
       "All conditions",
       {Outcome::Held, Outcome::Held},
       true},
      {"no conditions", {}, "All conditions", {}, true},
  };
  // The last case has no conditions and still matches: nothing can fail under "All conditions",
  // and the trace list stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rule = ruleWith("r", c.conditions, {}, c.match);
    // The rule set is a temporary, yet the explanation stays usable afterwards, because its
    // entries share ownership of their rules.
    const auto explanation = explainMessage(*ruleSetWith({rule}), m_message);
    ASSERT_EQ(explanation.rules.size(), 1u);
    const auto& entry = explanation.rules[0];
    std::vector<Outcome> traced;
    for (const auto& trace : entry.conditions) traced.push_back(trace.outcome);
    EXPECT_EQ(traced, c.traced);
    EXPECT_EQ(entry.outcome == RuleOutcome::Matched, c.matched);
    // The explanation and the driver's test agree.
    EXPECT_EQ(ruleMatchesMessage(*rule, *m_message, true), c.matched);
  }
}

// Each case has a rule with a single condition, so exactly one trace comes back and its fields can
// be compared one by one, with nullopt for what does not apply.
TEST_F(ExplanationTest, TracesNameBothSidesOfEachComparison) {
  struct Case {
    const char* name;
    testing_support::ConditionPtr condition;
    Outcome outcome;
    const char* comparator;
    std::optional<std::string> conditionText;
    Strings messageValues;
    std::optional<std::string> decidingValue;
    std::optional<std::string> now;
  };
  const Case cases[] = {
      {"sender: entries, display name and the address",
       textCondition("Sender", "ends with", "X.ORG"),
       Outcome::Held,
       "ends with",
       "x.org",
       {"Ann <ann@x.org>", "Ann", "ann@x.org"},
       "ann@x.org",
       std::nullopt},
      {"subject that does not match",
       textCondition("Subject", "begins with", "bill"),
       Outcome::DidNotHold,
       "begins with",
       "bill",
       {"Your invoice 7"},
       std::nullopt,
       std::nullopt},
      {"day range",
       textCondition("Day", "equals", "Mon - Fri"),
       Outcome::Held,
       "Day_equals",
       "monday,tuesday,wednesday,thursday,friday",
       {"Wednesday"},
       "Wednesday",
       "Wednesday"},
      {"time window",
       timeCondition("Time is between", "09:00", "17:30"),
       Outcome::Held,
       "between",
       "09:00 - 17:30",
       {},
       std::nullopt,
       "12:00"},
      {"read state",
       conditionOf("Has been read"),
       Outcome::DidNotHold,
       "",
       std::nullopt,
       {"unread"},
       std::nullopt,
       std::nullopt},
      {"location is skipped",
       conditionOf("Location is within"),
       Outcome::Skipped,
       "",
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The location argument is left at its default, Skip, which is why the last case expects
    // Skipped and no values.
    const auto explanation =
        explainMessage(*ruleSetWith({ruleWith("r", {c.condition}, {})}), m_message);
    ASSERT_EQ(explanation.rules.size(), 1u);
    ASSERT_EQ(explanation.rules[0].conditions.size(), 1u);
    const auto& trace = explanation.rules[0].conditions[0];
    // Compared by identity: the trace must point to the very condition the rule was built with,
    // which `c.condition` keeps alive here.
    EXPECT_EQ(trace.condition, c.condition.get());
    EXPECT_EQ(trace.outcome, c.outcome);
    EXPECT_EQ(trace.comparator, c.comparator);
    EXPECT_EQ(trace.conditionText, c.conditionText);
    EXPECT_EQ(trace.messageValues, c.messageValues);
    EXPECT_EQ(trace.decidingValue, c.decidingValue);
    EXPECT_EQ(trace.now, c.now);
  }
}

// Four rules, three of them enabled: "Off" leaves no entry and is not counted, "File" matches and
// goes on, "Flag" matches and stops, and "Later" is only counted. That gives two entries and one
// rule not looked at.
TEST_F(ExplanationTest, MergesEffectsStopsAtAStopAndChangesNothing) {
  auto off = ruleWith("Off", {}, {actionOf("Delete message")});
  off->setEnabled(false);
  const auto rules = ruleSetWith({
      off,
      ruleWith(
          "File", {textCondition("Subject", "contains", "invoice")},
          {actionOf("Mark as read"), folderAction("Move to folder", "imap://a", "imap://a/Work")}),
      ruleWith("Flag", {}, {actionOf("Mark as flagged"), actionOf("Stop processing rules")}),
      ruleWith("Later", {}, {actionOf("Delete message")}),
  });
  const auto explanation = explainMessage(*rules, m_message);

  ASSERT_EQ(explanation.rules.size(), 2u);
  EXPECT_EQ(explanation.rules[0].rule->name(), "File");
  EXPECT_EQ(explanation.rules[0].outcome, RuleOutcome::Matched);
  EXPECT_FALSE(explanation.rules[0].stopsProcessing);
  EXPECT_EQ(explanation.rules[1].rule->name(), "Flag");
  EXPECT_TRUE(explanation.rules[1].stopsProcessing);
  EXPECT_EQ(explanation.rulesNotLookedAt, 1u);

  const auto& effects = *explanation.effects;
  // Read and flagged come from different rules and stay two separate flag changes, not one
  // combined dictionary.
  ASSERT_EQ(effects.flagsForMessages().size(), 2u);
  EXPECT_EQ(effects.flagsForMessages().begin()->first,
            (mailhost::FlagDictionary{{"MessageIsRead", true}}));
  // Moves are keyed by destination, so the one move asked for gives one entry, whose key names the
  // folder.
  ASSERT_EQ(effects.movesForMessages().size(), 1u);
  EXPECT_EQ(effects.movesForMessages().begin()->first.folder, "imap://a/Work");

  // Only lookups ran: no flag change, copy or move reached the library.
  EXPECT_TRUE(m_library->changes().empty());
  // The fixture's message is still in the inbox, although the merged effects ask for it to be
  // moved.
  EXPECT_EQ(m_library->messagesIn(*m_account->inbox()).size(), 1u);
}

// The first rule raises while its condition is tested, before its actions are applied. A failure
// does not count as a stop, so the second rule is evaluated and matches on the sender.
TEST_F(ExplanationTest, AFailingRuleIsExplainedAndTheNextRuleStillRuns) {
  // Leaving out the subject makes the subject condition raise instead of merely not holding.
  const auto noSubject = m_library->addMessage({.senders = {"Ann <ann@x.org>"}});
  const auto rules = ruleSetWith({
      ruleWith("Subject", {textCondition("Subject", "contains", "x")}, {actionOf("Vibrate")}),
      ruleWith("Sender", {textCondition("Sender", "contains", "ann")}, {actionOf("Vibrate")}),
  });
  const auto explanation = explainMessage(*rules, noSubject);
  ASSERT_EQ(explanation.rules.size(), 2u);
  EXPECT_EQ(explanation.rules[0].outcome, RuleOutcome::Failed);
  EXPECT_EQ(explanation.rules[0].failure, "NSInvalidArgumentException: the message has no subject");
  EXPECT_EQ(explanation.rules[1].outcome, RuleOutcome::Matched);
  // Both rules ask for vibration, but only the second got as far as its actions, so the effect
  // comes from that one alone.
  EXPECT_TRUE(explanation.effects->vibrate());
}

}  // namespace
