/*
 * Pins the exact texts of the short forms and of the failure line, since other tests compare whole
 * log lines that contain them.
 */
#include "mail/descriptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/rule_builders.h"

namespace {

TEST(Descriptions, ShortFormsOfWhatLogLinesName) {
  testing_support::FakeMailLibrary library;
  library.addAccount("imap://a");
  const auto one = library.addMessage({.subject = "one"});
  const auto two = library.addMessage({});
  // The second rule has an empty name, which must still show as a quoted entry after the comma.
  const auto rules = testing_support::ruleSetWith(
      {testing_support::ruleWith("Boss", {}, {}), testing_support::ruleWith("", {}, {})}, false);

  EXPECT_EQ(describe(rules.get()), "{enabled = 0; rules = (\"Boss\", \"\")}");
  // The cast picks the overload; a bare nullptr would fit both pointer versions.
  EXPECT_EQ(describe(static_cast<const Quillsort*>(nullptr)), "(null)");
  EXPECT_EQ(describe(*testing_support::actionOf("Mark as read")), "\"Mark as read\"");
  // Given with MessageIsRead first but expected in name order, as the text follows the
  // dictionary's own iteration.
  EXPECT_EQ(
      describe(mailhost::FlagDictionary{{"MessageIsRead", false}, {"MessageIsDeleted", true}}),
      "{MessageIsDeleted = 1; MessageIsRead = 0}");
  EXPECT_EQ(describe(mailhost::FlagDictionary{}), "{}");
  EXPECT_EQ(describe(mailhost::MessageList{one, two}), "(<message 1 \"one\">, <message 2>)");
  EXPECT_EQ(describe(mailhost::MessageList{}), "()");
  // An empty shared pointer takes the template's route to the null text.
  EXPECT_EQ(describe(std::shared_ptr<mailhost::MailAccount>()), "(null)");
}

TEST(Descriptions, FailureLineEndsWithNameAndReason) {
  testing_support::LogCapture log;
  logFailure("Unable to do it", platform::Exception("NSGenericException", "because"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"Quillsort: Unable to do it: NSGenericException: because"});
}

}  // namespace
