// The activity the engine reports while it processes a batch: the rules that matched and the
// effects carried out, with failures, and nothing for the list highlighting's display runs.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/driver.h"
#include "mail/rule_results.h"
#include "mail/sound_suppressor.h"
#include "platform/activity.h"
#include "platform/application.h"
#include "testing/application_guard.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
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

// Given a library with "imap://a" (inbox and "Work"), a rule set that marks invoices read and
// files them in Work, and a sink that writes each report as one line.
class ActivityReportTest : public ::testing::Test {
 protected:
  // The members are initialised in the order of their declaration: the library must exist before
  // it is installed and before the account and Work are made from it.
  ActivityReportTest()
      : m_library(std::make_shared<FakeMailLibrary>()),
        m_installed(m_library),
        m_account(m_library->addAccount("imap://a")),
        m_work(m_account->addMailbox("imap://a/Work")),
        m_previousSuppressor(setSoundSuppressor(QuillsortNewMailSoundSuppressor::create(1s))),
        m_applicationGuard(std::make_shared<platform::Application>()),
        m_rules(ruleSetWith(
            {ruleWith("Invoices", {textCondition("Subject", "contains", "invoice")},
                      {actionOf("Mark as read"),
                       folderAction("Move to folder", "imap://a", "imap://a/Work")})})) {
    // Optional parts appear only when they are filled, so a match reads "rule matched <message> in
    // <mailbox> by Invoices" and an effect ends in ": detail", with " FAILED name: reason" after
    // it on failure. An absent mailbox shows as "?".
    platform::setActivitySink([this](const platform::ActivityEvent& event) {
      std::string line{platform::activityKindText(event.kind)};
      if (event.message)
        line += " " + event.message->description + " in " + event.message->mailbox.value_or("?");
      if (!event.rule.empty()) line += " by " + event.rule;
      if (!event.detail.empty()) line += ": " + event.detail;
      if (event.failure) line += " FAILED " + *event.failure;
      m_reports.push_back(line);
    });
    // No rules are active at the start; a test that processes a batch installs m_rules itself.
    driverState().setCurrentRules(nullptr);
  }
  ~ActivityReportTest() override {
    // The sink holds `this` and writes to m_reports, so it has to go before the members are
    // destroyed.
    platform::setActivitySink(nullptr);
    // The driver state outlives the fixture; a fresh Guarded keeps rules and batches from reaching
    // the next test.
    driverState().withRuleSetLock(
        [](QuillsortDriverState::Guarded& guarded) { guarded = QuillsortDriverState::Guarded{}; });
    setSoundSuppressor(std::move(m_previousSuppressor));
  }

  std::shared_ptr<FakeMailLibrary> m_library;
  testing_support::MailLibraryGuard m_installed;
  std::shared_ptr<testing_support::FakeMailAccount> m_account;
  std::shared_ptr<testing_support::FakeMailboxUid> m_work;
  std::shared_ptr<QuillsortNewMailSoundSuppressor> m_previousSuppressor;
  testing_support::ApplicationGuard m_applicationGuard;
  testing_support::LogCapture m_log;
  std::shared_ptr<Quillsort> m_rules;
  Lines m_reports;
};

// The expected lines fix the order too: the match first, then the effects in the order of the
// rule's actions. The move still names INBOX, because the message is described as it was before
// the move.
TEST_F(ActivityReportTest, ABatchReportsItsMatchesAndEachEffectWithFailures) {
  struct Case {
    const char* name;
    bool failFlags;
    Lines expected;
  };
  const Case cases[] = {
      {"all effects done",
       false,
       {"rule matched <message 1 \"Invoice 7\"> in imap://a/INBOX by Invoices",
        "flags set <message 1 \"Invoice 7\"> in imap://a/INBOX: {MessageIsRead = 1}",
        "moved <message 1 \"Invoice 7\"> in imap://a/INBOX: imap://a/Work"}},
      // The failed flag change is reported, and the move is still carried out.
      {"a failing flag change",
       true,
       {"rule matched <message 1 \"Invoice 7\"> in imap://a/INBOX by Invoices",
        "flags set <message 1 \"Invoice 7\"> in imap://a/INBOX: {MessageIsRead = 1} FAILED "
        "NSInternalInconsistencyException: injected failure",
        "moved <message 1 \"Invoice 7\"> in imap://a/INBOX: imap://a/Work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A library of its own for each case: a moved message or an injected failure must not carry
    // over. Account and mailbox have the same URLs as in the fixture, since m_rules names the
    // target folder by URL.
    auto fresh = std::make_shared<FakeMailLibrary>();
    testing_support::MailLibraryGuard installed(fresh);
    fresh->addAccount("imap://a")->addMailbox("imap://a/Work");
    const auto invoice = fresh->addMessage({.subject = "Invoice 7"});
    // In the store but not in the batch, so no expected line mentions it.
    fresh->addMessage({.subject = "Lunch"});
    // The empty failure leaves name and reason at the fake's defaults, which the second case
    // expects in its FAILED text.
    if (c.failFlags) fresh->failOn("setFlagsFromDictionary", {});
    m_reports.clear();
    // Drops the batch the previous case left behind, so that both cases start from the same driver
    // state.
    driverState().withRuleSetLock(
        [](QuillsortDriverState::Guarded& guarded) { guarded.lastBatch.reset(); });
    driverState().setCurrentRules(m_rules);
    processNewMessages(*fresh->store(), batchOf({invoice}));
    EXPECT_EQ(m_reports, c.expected);
  }
}

TEST_F(ActivityReportTest, DisplayRunsReportNothing) {
  const auto invoice = m_library->addMessage({.subject = "Invoice 7"});
  const auto results = resultsForMessages(*m_rules, {invoice}, true, false);
  // One move shows that the rule did match; without this check, an empty report list could simply
  // mean that nothing matched.
  EXPECT_EQ(results->movesForMessages().size(), 1u);
  EXPECT_TRUE(m_reports.empty());
}

}  // namespace
