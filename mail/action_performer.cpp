/*
 * Turns a rule's stored actions into entries on a QuillsortRuleResult. The kind text becomes a
 * selector, the selector finds an operation in a table, and the operation sets fields, flags or
 * lists on the result. One applyActions searches the table for every action, the other asks a
 * RunCache that searches once per action, and resultOfActions fills a new result with no message
 * at hand. All three run actions in list order, so a later action can overwrite an earlier one,
 * and all skip a kind without an operation.
 */
#include "mail/action_performer.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "mail/descriptions.h"
#include "mail/rule_result.h"
#include "model/action.h"
#include "model/rule.h"
#include "platform/exception.h"

namespace {

// The leading decimal integer of `text`: leading blanks skipped, an optional sign, then digits up
// to the first other character; 0 when there are none. Values beyond 32 bits saturate.
std::int32_t leadingInteger(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return 0;
  text.remove_prefix(start);
  bool negative = false;
  // At most one sign is taken: in "+-5" the '-' then counts as a non-digit and the answer is 0.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Capping at every step keeps the 64-bit product from overflowing, however many digits follow.
    // The cap is one above INT32_MAX so that "-2147483648" comes out exactly; "99999999999" stops
    // at 2147483648 and the clamp below makes it 2147483647.
    value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{INT32_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// Overwrites an existing entry, so the last action on a flag decides: "Mark as flagged" then "Mark
// as unflagged" leaves false.
void setFlag(QuillsortRuleResult& result, std::string_view name, bool value) {
  result.flags().insert_or_assign(std::string(name), value);
}

}  // namespace

std::string QuillsortActionPerformer::selectorForKind(std::string_view kind) {
  constexpr std::string_view kPrefix = "apply_";
  constexpr std::string_view kSuffix = ":withResult:";
  std::string selector;
  selector.reserve(kPrefix.size() + kind.size() + kSuffix.size());
  selector.append(kPrefix).append(kind).append(kSuffix);
  // Only the space character is replaced and letter case is kept, so "Mark as read" gives
  // "apply_Mark_as_read:withResult:" while "mark as read" gives a selector that the table does not
  // hold.
  std::replace(selector.begin(), selector.end(), ' ', '_');
  return selector;
}

const QuillsortActionPerformer::OperationTable& QuillsortActionPerformer::operations() {
  using P = QuillsortActionPerformer;
  // Built once, at the first call, and kept until the program ends, which lets RunCache hold
  // pointers into it. Each key must equal what selectorForKind makes of the stored kind; a
  // misspelt key would make that action do nothing, without a log line.
  static const OperationTable table = {
      {"apply_Highlight:withResult:", &P::apply_Highlight},
      {"apply_Repeat:withResult:", &P::apply_Repeat},
      {"apply_Vibrate:withResult:", &P::apply_Vibrate},
      {"apply_Stop_processing_rules:withResult:", &P::apply_Stop_processing_rules},
      {"apply_Suppress_new_mail_sound:withResult:", &P::apply_Suppress_new_mail_sound},
      {"apply_Run_a_command:withResult:", &P::apply_Run_a_command},
      {"apply_Play_a_sound:withResult:", &P::apply_Play_a_sound},
      {"apply_Copy_to_folder:withResult:", &P::apply_Copy_to_folder},
      {"apply_Move_to_folder:withResult:", &P::apply_Move_to_folder},
      {"apply_Mark_as_unflagged:withResult:", &P::apply_Mark_as_unflagged},
      {"apply_Mark_as_flagged:withResult:", &P::apply_Mark_as_flagged},
      {"apply_Mark_as_unread:withResult:", &P::apply_Mark_as_unread},
      {"apply_Mark_as_read:withResult:", &P::apply_Mark_as_read},
      {"apply_Delete_message:withResult:", &P::apply_Delete_message},
      {"apply_Display_a_notification:withResult:", &P::apply_Display_a_notification},
  };
  return table;
}

namespace {

// Runs one action's operation; a failure is logged and does not stop the next action.
void applyOperation(const QuillsortActionPerformer::Operation& operation,
                    const QuillsortAction& action, const QuillsortRule& rule,
                    const mailhost::MessagePtr& message, QuillsortRuleResult& result) {
  // Only platform::Exception is caught; other exceptions leave applyActions and end the list
  // early. Whatever the operation recorded before it threw stays on the result.
  try {
    operation(action, result);
  } catch (const platform::Exception& failure) {
    logFailure(fmt::format("Unable to apply action {} of rule {} to message {}", describe(action),
                           describe(rule), describe(message)),
               failure);
  }
}

}  // namespace

void QuillsortActionPerformer::applyActions(const QuillsortRule& rule,
                                            const mailhost::MessagePtr& message,
                                            QuillsortRuleResult& result,
                                            const OperationTable& table) {
  for (const auto& action : *rule.actions()) {
    const auto operation = table.find(selectorForKind(action->action()));
    if (operation == table.end()) continue;
    applyOperation(operation->second, *action, rule, message, result);
  }
}

const QuillsortActionPerformer::Operation* QuillsortActionPerformer::RunCache::operationFor(
    const QuillsortAction& action) {
  // The key is the action's address, so a kind changed after the first lookup would go unnoticed.
  // Inserting null first means an unknown kind is remembered as well and is not searched for
  // again.
  auto [entry, added] = m_operations.try_emplace(&action, nullptr);
  if (added) {
    const auto& table = operations();
    const auto operation = table.find(selectorForKind(action.action()));
    if (operation != table.end()) entry->second = &operation->second;
  }
  return entry->second;
}

void QuillsortActionPerformer::applyActions(const QuillsortRule& rule,
                                            const mailhost::MessagePtr& message,
                                            QuillsortRuleResult& result, RunCache& cache) {
  for (const auto& action : *rule.actions()) {
    const Operation* operation = cache.operationFor(*action);
    if (operation == nullptr) continue;
    applyOperation(*operation, *action, rule, message, result);
  }
}

std::shared_ptr<const QuillsortRuleResult> QuillsortActionPerformer::resultOfActions(
    const QuillsortRule& rule) {
  auto result = std::make_shared<QuillsortRuleResult>();
  const auto& table = operations();
  for (const auto& action : *rule.actions()) {
    const auto operation = table.find(selectorForKind(action->action()));
    if (operation == table.end()) continue;
    // Does not go through applyOperation, which would log a failure with no message to name and
    // carry on with a partly filled result. Returning null drops the result together with what
    // earlier actions put on it.
    try {
      operation->second(*action, *result);
    } catch (const platform::Exception&) {
      // Reported by applyActions at each match instead, where the message is known.
      return nullptr;
    }
  }
  return result;
}

void QuillsortActionPerformer::apply_Highlight(const QuillsortAction& action,
                                               QuillsortRuleResult& result) {
  result.setColour(action.colour());
}

void QuillsortActionPerformer::apply_Repeat(const QuillsortAction& action,
                                            QuillsortRuleResult& result) {
  const auto seconds = leadingInteger(action.repeatSeconds());
  // A count of zero, a negative one or text without a number leaves an earlier Repeat in force:
  // "300" followed by "0" keeps 300.
  if (seconds > 0) result.setRepeatSeconds(seconds);
}

void QuillsortActionPerformer::apply_Vibrate(const QuillsortAction& /*action*/,
                                             QuillsortRuleResult& result) {
  result.setVibrate(true);
}

void QuillsortActionPerformer::apply_Stop_processing_rules(const QuillsortAction& /*action*/,
                                                           QuillsortRuleResult& result) {
  // Only records the wish. The loops that apply actions do not look at it, so the actions after
  // this one in the same rule still run.
  result.setStop(true);
}

void QuillsortActionPerformer::apply_Suppress_new_mail_sound(const QuillsortAction& /*action*/,
                                                             QuillsortRuleResult& result) {
  result.setSuppressSound(true);
}

void QuillsortActionPerformer::apply_Run_a_command(const QuillsortAction& action,
                                                   QuillsortRuleResult& result) {
  // Appended without a check for duplicates, so the same command given twice is recorded twice, in
  // list order.
  result.cmds().push_back(action.cmd());
}

void QuillsortActionPerformer::apply_Play_a_sound(const QuillsortAction& action,
                                                  QuillsortRuleResult& result) {
  // There is one sound per result, so a later "Play a sound" replaces an earlier one.
  result.setSound(action.sound());
}

void QuillsortActionPerformer::apply_Copy_to_folder(const QuillsortAction& action,
                                                    QuillsortRuleResult& result) {
  // Copies add up, equal ones included, unlike a move.
  result.copyToAccount(action.account(), action.folder());
}

void QuillsortActionPerformer::apply_Move_to_folder(const QuillsortAction& action,
                                                    QuillsortRuleResult& result) {
  // The result holds a single move, so the last "Move to folder" in the list decides the target.
  result.moveToAccount(action.account(), action.folder());
}

void QuillsortActionPerformer::apply_Mark_as_unflagged(const QuillsortAction& /*action*/,
                                                       QuillsortRuleResult& result) {
  setFlag(result, flag_name::kMessageIsFlagged, false);
}

void QuillsortActionPerformer::apply_Mark_as_flagged(const QuillsortAction& /*action*/,
                                                     QuillsortRuleResult& result) {
  setFlag(result, flag_name::kMessageIsFlagged, true);
}

void QuillsortActionPerformer::apply_Mark_as_unread(const QuillsortAction& /*action*/,
                                                    QuillsortRuleResult& result) {
  // Touches the flag alone: sound suppression recorded by an earlier "Mark as read" stays on.
  setFlag(result, flag_name::kMessageIsRead, false);
}

void QuillsortActionPerformer::apply_Mark_as_read(const QuillsortAction& /*action*/,
                                                  QuillsortRuleResult& result) {
  setFlag(result, flag_name::kMessageIsRead, true);
  // Marking as read also silences the new mail sound, which "Mark as unread" has no counterpart
  // for.
  result.setSuppressSound(true);
}

void QuillsortActionPerformer::apply_Delete_message(const QuillsortAction& /*action*/,
                                                    QuillsortRuleResult& result) {
  // Deletion is recorded as a flag, and the message is marked read and silenced along with it. A
  // later "Mark as unread" can still turn the read flag back while the deletion stands.
  setFlag(result, flag_name::kMessageIsDeleted, true);
  setFlag(result, flag_name::kMessageIsRead, true);
  result.setSuppressSound(true);
}

void QuillsortActionPerformer::apply_Display_a_notification(const QuillsortAction& action,
                                                            QuillsortRuleResult& result) {
  // The alert is switched on whatever the two options say; they only carry this action's choice of
  // showing the sender and the subject.
  result.setAlert(true);
  result.setDisplaySender(action.displaySender());
  result.setDisplaySubject(action.displaySubject());
}
