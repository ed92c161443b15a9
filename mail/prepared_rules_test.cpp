#include "mail/prepared_rules.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/conditions.h"
#include "mail/driver.h"
#include "mail/rule_results.h"
#include "model/rule_set.h"
#include "platform/exception.h"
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
using testing_support::headerCondition;
using testing_support::MessageSpec;
using testing_support::RulePtr;
using testing_support::ruleSetWith;
using testing_support::ruleWith;
using testing_support::textCondition;
using testing_support::timeCondition;

// 2026-12-16 is a Wednesday.
constexpr sys_days kWednesday{year{2026} / December / 16};

// What one evaluation answered: "held", "did not hold" or the failure it raised.
std::string outcome(const auto& evaluate) {
  try {
    return evaluate() ? "held" : "did not hold";
  } catch (const platform::Exception& failure) {
    return "raised " + failure.name() + ": " + failure.reason();
  }
}

// One rule per condition: every text kind with every comparator and needles that differ from
// the message texts only in case, in Unicode case mapping or in bytes; the other kinds; and
// rules that mix modes and short-circuit.
std::vector<RulePtr> rulesOfEveryKind() {
  const std::vector<std::string> comparators = {
      "equals",           "does not equal",    "contains",
      "does not contain", "begins with",       "does not begin with",
      "ends with",        "does not end with", "matches"};  // no such comparison
  const std::vector<std::string> needles = {
      "",     "i̇stanbul", "İSTANBUL", "istanbul",        "STRASSE", "straße",   "σοφος", "ΣΟΦΟΣ",
      "日本", "\xff",     "ann",      "ANN@EXAMPLE.ORG", "boss",    "imap://a", "x-tag"};
  std::vector<RulePtr> rules;
  auto add = [&rules](testing_support::ConditionPtr condition) {
    rules.push_back(ruleWith("r" + std::to_string(rules.size()), {std::move(condition)}, {}));
  };
  for (const char* kind : {"Subject", "Sender", "Recipient", "Account"}) {
    for (const auto& comparator : comparators) {
      for (const auto& needle : needles) {
        add(textCondition(kind, comparator, needle));
      }
    }
  }
  for (const char* header : {"X-Tag", "x-tag", "Missing"}) {
    for (const auto& comparator : comparators) {
      for (const auto& needle : needles) add(headerCondition(header, comparator, needle));
    }
  }
  for (const char* day : {"Mon - Fri", "Sat - Sun", "Wednesday", "Sunday"}) {
    for (const char* comparator : {"equals", "does not equal", "contains"}) {
      add(textCondition("Day", comparator, day));
    }
  }
  for (const char* kind : {"Time is between", "Time is not between"}) {
    for (const auto& [start, end] : std::vector<std::pair<const char*, const char*>>{
             {"09:00", "17:00"}, {"22:00", "06:00"}, {"08:00", "08:00"}, {"25:00", "06:00"}}) {
      add(timeCondition(kind, start, end));
    }
  }
  for (const char* kind : {"Has been read", "Has not been read", "No such kind"}) {
    add(conditionOf(kind));
  }
  // Two modes, each stopping at its deciding condition; an empty rule.
  for (const char* match : {"All conditions", "Any condition"}) {
    rules.push_back(
        ruleWith("mixed",
                 {textCondition("Subject", "contains", "straße"), conditionOf("Has been read"),
                  textCondition("Sender", "matches", "ann")},
                 {}, match));
  }
  rules.push_back(ruleWith("empty", {}, {}));
  return rules;
}

// Given messages with tricky texts (and one without a subject or a sender display text) and a
// rule set of every kind, expect the planned evaluation to answer exactly as each rule does on
// its own, at several times of day and on two days.
TEST(QuillsortConditionPlan, AnswersAndRaisesAsEachRuleDoesOnItsOwn) {
  testing_support::TimeZoneGuard zone("UTC");
  testing_support::ManualClockGuard clock(kWednesday + hours(9));
  testing_support::LogCapture log;
  FakeMailLibrary library;
  const auto account = library.addAccount("imap://a");
  const std::vector<MessageSpec> specs = {
      {.subject = "İstanbul trip: STRASSE or Straße?",
       .senders = {"Ann Baker <ANN@example.org>"},
       .to = {"Boss <the.boss@work.example>"},
       .cc = {"ΣΟΦΟΣ <sophos@example.gr>"},
       .headers = {{"X-Tag", "X-TAG 日本語"}, {"X-Tag", "second"}},
       .flags = 1},
      {.subject = "\xff\xfe broken bytes and \xc3",
       .senders = {"\xff <bad@example.org>"},
       .to = {"ann@example.org"},
       .headers = {{"x-tag", ""}}},
      {.subject = "", .senders = {"plain@example.org"}, .headersUnavailable = true},
      {.senders = {"Nobody <n@example.org>"}, .noSenderAddressComment = true},
  };
  mailhost::MessageList messages;
  for (const auto& spec : specs) messages.push_back(library.addMessage(spec));
  const auto ruleSet = ruleSetWith(rulesOfEveryKind());
  const QuillsortConditionPlan plan(*ruleSet);

  const platform::Clock::TimePoint times[] = {
      kWednesday + hours(9), kWednesday + hours(9) + minutes(1),
      kWednesday + hours(23) + minutes(30), kWednesday + days(4) + hours(17)};  // Sunday
  for (const auto time : times) {
    clock.clock().set(time);
    QuillsortConditionCache cache(plan);
    for (std::size_t m = 0; m < messages.size(); ++m) {
      cache.startMessage(*messages[m]);
      const auto& rules = *ruleSet->rules();
      for (std::size_t i = 0; i < rules.size(); ++i) {
        for (const bool forDisplay : {false, true}) {
          const auto alone =
              outcome([&] { return ruleMatchesMessage(*rules[i], *messages[m], forDisplay); });
          const auto planned =
              outcome([&] { return ruleMatchesMessage(plan, i, *messages[m], forDisplay, cache); });
          ASSERT_EQ(planned, alone)
              << "message " << m << ", rule " << i << ": " << rules[i]->label();
        }
      }
    }
  }
}

// Given a clean driver state around each test and a library with one account and its inbox.
class PreparedRulesTest : public ::testing::Test {
 protected:
  PreparedRulesTest()
      : m_library(std::make_shared<FakeMailLibrary>()),
        m_installed(m_library),
        m_account(m_library->addAccount("imap://a")) {
    resetDriverState();
  }
  ~PreparedRulesTest() override { resetDriverState(); }

  static void resetDriverState() {
    driverState().withRuleSetLock(
        [](QuillsortDriverState::Guarded& guarded) { guarded = QuillsortDriverState::Guarded{}; });
  }

  // A rule set that highlights every message whose subject contains "invoice" in `colour`.
  static std::shared_ptr<Quillsort> highlighting(const char* colour) {
    auto highlight = actionOf("Highlight");
    highlight->setColour(colour);
    return ruleSetWith(
        {ruleWith("Bills", {textCondition("Subject", "contains", "INVOICE")}, {highlight})});
  }

  std::optional<std::string> colourOfLoadedRules(const mailhost::MessagePtr& message) {
    const auto rules = driverState().currentRules();
    return resultsForMessages(*rules, {message}, true, false)->colour();
  }

  std::shared_ptr<FakeMailLibrary> m_library;
  testing_support::MailLibraryGuard m_installed;
  std::shared_ptr<testing_support::FakeMailAccount> m_account;
};

TEST_F(PreparedRulesTest, ReplacingTheLoadedRulesDropsWhatWasPreparedForThem) {
  const auto invoice = m_library->addMessage({.subject = "Invoice 7"});
  driverState().setCurrentRules(highlighting("FF0000"));
  EXPECT_EQ(colourOfLoadedRules(invoice), "FF0000");
  // A reload through the setter, and one that assigns the guarded rules directly.
  driverState().setCurrentRules(highlighting("00FF00"));
  EXPECT_EQ(colourOfLoadedRules(invoice), "00FF00");
  driverState().withRuleSetLock([](QuillsortDriverState::Guarded& guarded) {
    guarded.currentRules = highlighting("0000FF");
  });
  EXPECT_EQ(colourOfLoadedRules(invoice), "0000FF");
  // The prepared form kept is the current rule set's, and it is kept for later runs.
  const auto current = driverState().currentRules();
  const auto prepared = driverState().preparedRules(current);
  EXPECT_EQ(&prepared->ruleSet(), current.get());
  EXPECT_EQ(driverState().preparedRules(current), prepared);
}

TEST_F(PreparedRulesTest, ReplacedRulesLeaveNothingPreparedBehind) {
  const auto first = highlighting("FF0000");
  driverState().setCurrentRules(first);
  std::weak_ptr<const QuillsortPreparedRules> kept = driverState().preparedRules(first);
  ASSERT_FALSE(kept.expired());
  driverState().setCurrentRules(highlighting("00FF00"));
  EXPECT_TRUE(kept.expired());

  // A run that still holds the replaced rules gets a prepared form of its own, which is not kept.
  const auto own = driverState().preparedRules(first);
  EXPECT_EQ(&own->ruleSet(), first.get());
  EXPECT_NE(driverState().preparedRules(first), own);

  // Rules assigned directly: what was prepared before is let go of at the next preparation.
  kept = driverState().preparedRules(driverState().currentRules());
  const auto third = highlighting("0000FF");
  driverState().withRuleSetLock(
      [&third](QuillsortDriverState::Guarded& guarded) { guarded.currentRules = third; });
  EXPECT_EQ(&driverState().preparedRules(third)->ruleSet(), third.get());
  EXPECT_TRUE(kept.expired());
}

TEST_F(PreparedRulesTest, OneRuleResultMergedForManyMessagesGroupsThemAsSeparateResultsWould) {
  // Given a loaded rule that marks read and copies to Work, and three inbox messages of which
  // the last already is in Work, expect one flag group of all three and one copy group of two,
  // as when each match has its own result.
  const auto work = m_account->addMailbox("imap://a/Work");
  auto rules = ruleSetWith(
      {ruleWith("File", {},
                {actionOf("Mark as read"),
                 testing_support::folderAction("Copy to folder", "imap://a", "imap://a/Work")})});
  const mailhost::MessageList messages = {m_library->addMessage({.subject = "one"}),
                                          m_library->addMessage({.subject = "two"}),
                                          m_library->addMessage({.mailbox = work})};
  const auto separate = resultsForMessages(*rules, messages, true, false);
  driverState().setCurrentRules(rules);
  const auto shared = resultsForMessages(*rules, messages, true, false);
  for (const auto& results : {separate, shared}) {
    ASSERT_EQ(results->flagsForMessages().size(), 1u);
    EXPECT_EQ(results->flagsForMessages().begin()->second, messages);
    ASSERT_EQ(results->copiesForMessages().size(), 1u);
    EXPECT_EQ(results->copiesForMessages().begin()->second,
              (mailhost::MessageList{messages[0], messages[1]}));
    EXPECT_EQ(results->soundSuppressionVotes(), 3u);
  }
}

}  // namespace
