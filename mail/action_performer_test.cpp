/*
 * Checks what a rule's actions leave on a QuillsortRuleResult, through the shared table, a changed
 * copy of it and a RunCache. Rules are built with the testing_support helpers, applied, and mostly
 * compared through `summary`, which puts a whole result on one line so that an unwanted change
 * shows as clearly as a missing one. The message is null except in the failure test, whose log
 * line has to describe it. A LogCapture must exist before the actions are applied, since silence
 * is part of what is checked.
 */
#include "mail/action_performer.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "mail/rule_result.h"
#include "model/kinds.h"
#include "platform/exception.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/rule_builders.h"

namespace {

using testing_support::actionOf;
using testing_support::ActionPtr;
using testing_support::folderAction;

// Every field of a result in one line, so a mismatch shows the whole result.
std::string summary(const QuillsortRuleResult& r) {
  std::vector<std::string> flags;
  for (const auto& [name, value] : r.flags()) flags.push_back(fmt::format("{}={:d}", name, value));
  std::vector<std::string> copies;
  for (const auto& copy : r.copies()) copies.push_back(copy.account + " " + copy.folder);
  // An absent sound, colour or move prints as "-". Copies and commands are printed in their stored
  // order with duplicates, so both order and count take part in the comparison.
  return fmt::format(
      "stop={:d} alert={:d} sender={:d} subject={:d} suppress={:d} sound={} colour={} "
      "vibrate={:d} repeat={} flags=[{}] copies=[{}] move={} cmds=[{}]",
      r.stop(), r.alert(), r.displaySender(), r.displaySubject(), r.suppressSound(),
      r.sound().value_or("-"), r.colour().value_or("-"), r.vibrate(), r.repeatSeconds(),
      fmt::join(flags, ","), fmt::join(copies, ","),
      r.move() ? r.move()->account + " " + r.move()->folder : "-", fmt::join(r.cmds(), ","));
}

// Changes the action that the pointer refers to and hands the same pointer back, so a configured
// action can be written inline in a list.
ActionPtr with(ActionPtr action, const std::function<void(QuillsortAction&)>& set) {
  set(*action);
  return action;
}

ActionPtr repeatEvery(std::string seconds) {
  // Capturing `seconds` by reference is fine here because `with` calls the function before
  // repeatEvery returns.
  return with(actionOf("Repeat"), [&](QuillsortAction& a) { a.setRepeatSeconds(seconds); });
}

// Starts from a new result and uses the default table. The rule gets no conditions, as
// applyActions does not evaluate them, and the null message would be described only if an action
// failed.
QuillsortRuleResult apply(const std::vector<ActionPtr>& actions) {
  QuillsortRuleResult result;
  QuillsortActionPerformer::applyActions(*testing_support::ruleWith("r", {}, actions), nullptr,
                                         result);
  return result;
}

TEST(QuillsortActionPerformer, ActionsRecordWhatTheyAskForInListOrder) {
  struct Case {
    const char* name;
    std::vector<ActionPtr> actions;
    // Sets up the expected result from a default one, so a field that a case does not mention must
    // keep its default.
    std::function<void(QuillsortRuleResult&)> expected;
  };
  const Case cases[] = {
      {"highlight",
       {with(actionOf("Highlight"), [](QuillsortAction& a) { a.setColour("00FF00"); })},
       [](QuillsortRuleResult& r) { r.setColour("00FF00"); }},
      {"repeat 300", {repeatEvery("300")}, [](QuillsortRuleResult& r) { r.setRepeatSeconds(300); }},
      {"repeat 12abc",
       {repeatEvery("12abc")},
       [](QuillsortRuleResult& r) { r.setRepeatSeconds(12); }},
      {"repeat 0, abc, -5 and empty ask for nothing",
       {repeatEvery("0"), repeatEvery("abc"), repeatEvery("-5"), repeatEvery("")},
       [](QuillsortRuleResult&) {}},
      {"a later repeat overwrites",
       {repeatEvery("300"), repeatEvery("60"), repeatEvery("0")},
       [](QuillsortRuleResult& r) { r.setRepeatSeconds(60); }},
      {"vibrate, stop, suppress",
       {actionOf("Vibrate"), actionOf("Stop processing rules"),
        actionOf("Suppress new mail sound")},
       [](QuillsortRuleResult& r) {
         // Three independent switches in one case: each must be set without disturbing the others,
         // and the stop in the middle must not keep the third action from running.
         r.setVibrate(true);
         r.setStop(true);
         r.setSuppressSound(true);
       }},
      {"the same command twice",
       {with(actionOf("Run a command"), [](QuillsortAction& a) { a.setCmd("/c/notify"); }),
        with(actionOf("Run a command"), [](QuillsortAction& a) { a.setCmd("/c/notify"); })},
       [](QuillsortRuleResult& r) {
         // Both entries stay, because commands are appended and not merged.
         r.cmds() = {"/c/notify", "/c/notify"};
       }},
      {"play a sound",
       {with(actionOf("Play a sound"), [](QuillsortAction& a) { a.setSound("/s/a.caf"); }),
        with(actionOf("Play a sound"), [](QuillsortAction& a) { a.setSound("/s/b.caf"); })},
       [](QuillsortRuleResult& r) { r.setSound("/s/b.caf"); }},
      {"copies accumulate, equal ones too",
       {folderAction("Copy to folder", "imap://a", "imap://a/X"),
        folderAction("Copy to folder", "imap://a", "imap://a/X")},
       [](QuillsortRuleResult& r) {
         // Calls the same method as the operation does, once per action, so the expected list
         // holds two equal copies.
         r.copyToAccount("imap://a", "imap://a/X");
         r.copyToAccount("imap://a", "imap://a/X");
       }},
      {"the second move wins",
       {folderAction("Move to folder", "imap://a", "imap://a/X"),
        folderAction("Move to folder", "imap://b", "imap://b/Y")},
       [](QuillsortRuleResult& r) { r.moveToAccount("imap://b", "imap://b/Y"); }},
      {"read then unread",
       {actionOf("Mark as read"), actionOf("Mark as unread")},
       [](QuillsortRuleResult& r) {
         // Only the flag goes back to false; the suppressed sound from "Mark as read" remains.
         r.flags()["MessageIsRead"] = false;
         r.setSuppressSound(true);
       }},
      {"flagged then unflagged",
       {actionOf("Mark as flagged"), actionOf("Mark as unflagged")},
       [](QuillsortRuleResult& r) { r.flags()["MessageIsFlagged"] = false; }},
      {"delete",
       {actionOf("Delete message")},
       [](QuillsortRuleResult& r) {
         // One action, three effects: the deletion also marks the message read and silences it.
         r.flags()["MessageIsDeleted"] = true;
         r.flags()["MessageIsRead"] = true;
         r.setSuppressSound(true);
       }},
      {"notification",
       {with(actionOf("Display a notification"),
             [](QuillsortAction& a) {
               // The two options differ on purpose, so an operation that swapped sender and
               // subject would fail.
               a.setDisplaySender(false);
               a.setDisplaySubject(true);
             })},
       [](QuillsortRuleResult& r) {
         r.setAlert(true);
         r.setDisplaySender(false);
         r.setDisplaySubject(true);
       }},
      {"unknown kinds, also in other case, change nothing",
       {actionOf("Frobnicate"), actionOf("mark as read"), actionOf("")},
       [](QuillsortRuleResult&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    QuillsortRuleResult expected;
    c.expected(expected);
    EXPECT_EQ(summary(apply(c.actions)), summary(expected));
    // Holds for the unknown kinds too: they are skipped without a log line.
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(QuillsortActionPerformer, EveryStoredKindNamesAnOperation) {
  namespace kind = stored::action_kind;
  // Ties the stored kind texts to the table keys. A kind that lost its entry would be ignored
  // silently when rules run, so the mismatch has to show up here.
  for (auto k :
       {kind::kDisplayANotification, kind::kPlayASound, kind::kVibrate, kind::kDeleteMessage,
        kind::kHighlight, kind::kMarkAsRead, kind::kMarkAsUnread, kind::kMarkAsFlagged,
        kind::kMarkAsUnflagged, kind::kMoveToFolder, kind::kCopyToFolder, kind::kRepeat,
        kind::kRunACommand, kind::kStopProcessingRules, kind::kSuppressNewMailSound}) {
    EXPECT_TRUE(QuillsortActionPerformer::operations().contains(
        QuillsortActionPerformer::selectorForKind(k)))
        << k;
  }
  EXPECT_EQ(QuillsortActionPerformer::selectorForKind("Stop processing rules"),
            "apply_Stop_processing_rules:withResult:");
}

TEST(QuillsortActionPerformer, FailingActionIsLoggedAndTheOthersStillApply) {
  testing_support::FakeMailLibrary library;
  library.addAccount("imap://a");
  const auto message = library.addMessage({.subject = "Hello"});
  // `auto` makes a copy, so replacing an entry below does not reach the shared table that the
  // other tests use.
  auto table = QuillsortActionPerformer::operations();
  table["apply_Vibrate:withResult:"] = [](const QuillsortAction&, QuillsortRuleResult&) {
    throw platform::Exception("NSGenericException", "no motor");
  };
  // The failing action stands between two working ones: the read flag shows that earlier effects
  // are kept, and the flagged one that the list goes on after the failure.
  const auto rule = testing_support::ruleWith(
      "Buzz", {}, {actionOf("Mark as read"), actionOf("Vibrate"), actionOf("Mark as flagged")});

  testing_support::LogCapture log;
  QuillsortRuleResult result;
  QuillsortActionPerformer::applyActions(*rule, message, result, table);

  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "Quillsort: Unable to apply action \"Vibrate\" of rule \"Buzz\" to "
                             "message <message 1 \"Hello\">: NSGenericException: no motor"});
  // The replacement throws before it records anything, so the vibrate field keeps its default.
  EXPECT_FALSE(result.vibrate());
  EXPECT_EQ(result.flags(),
            (mailhost::FlagDictionary{{"MessageIsFlagged", true}, {"MessageIsRead", true}}));
}

TEST(QuillsortActionPerformer, RunCacheAppliesWhatTheTableApplies) {
  // Includes a kind with no operation, so the cache also has to hold and reuse a null entry.
  const std::vector<ActionPtr> actions = {
      with(actionOf("Highlight"), [](QuillsortAction& a) { a.setColour("00FF00"); }),
      actionOf("Delete message"),
      actionOf("No such kind"),
      repeatEvery("30"),
      folderAction("Copy to folder", "imap://a", "imap://a/Archive"),
      actionOf("Stop processing rules")};
  const auto rule = testing_support::ruleWith("r", {}, actions);
  // The reference comes from the overload that searches the table for each action, which makes
  // this a comparison of the two routes.
  const auto expected = summary(apply(actions));
  testing_support::LogCapture log;
  // Declared outside the loop so that it outlives the first round. The rule and `actions` stay
  // alive and unchanged throughout, as its address keys require.
  QuillsortActionPerformer::RunCache cache;
  // The second round takes every operation from the cache.
  for (int round = 0; round < 2; ++round) {
    // A new result for each round; with a shared one the copy to the archive folder would be
    // listed twice after the second.
    QuillsortRuleResult result;
    QuillsortActionPerformer::applyActions(*rule, nullptr, result, cache);
    EXPECT_EQ(summary(result), expected) << round;
  }
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
