#pragma once

// The actions of a rule: each stored action kind names an operation of QuillsortActionPerformer
// ("Mark as read" names apply_Mark_as_read:withResult:), found in a table keyed by that exact
// selector text, so the kind texts of the rules file stay the names of the code that runs.
// Applying an action only records what is wanted on the rule's QuillsortRuleResult; nothing
// touches the message. Runs on the batch thread (or the drawing thread of the highlighting);
// the table is constant, the result is the caller's.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mail/host/mail_library.h"

class QuillsortAction;
class QuillsortRule;
class QuillsortRuleResult;

class QuillsortActionPerformer final {
 public:
  using Operation = std::function<void(const QuillsortAction&, QuillsortRuleResult&)>;
  // Operations by selector text.
  using OperationTable = std::map<std::string, Operation, std::less<>>;

  QuillsortActionPerformer() = delete;

  // "apply_%@:withResult:" with `kind` put in and every blank of the whole name made "_".
  [[nodiscard]] static std::string selectorForKind(std::string_view kind);
  // The operations of every known kind, keyed by their selector text.
  [[nodiscard]] static const OperationTable& operations();

  // Applies the rule's actions to `result` in list order. A kind with no operation in `table` is
  // ignored silently; an action that raises platform::Exception is logged ("Unable to apply
  // action ...") and the next action follows.
  static void applyActions(const QuillsortRule& rule, const mailhost::MessagePtr& message,
                           QuillsortRuleResult& result, const OperationTable& table = operations());

  // Which operation each action of one run names, looked up in `operations()` at the action's
  // first use (null for a kind with none) and then reused. One thread at a time.
  // Requires: the actions it is used with neither change nor go away while it is in use (the
  // driver keeps the rules for the length of one run).
  class RunCache final {
   public:
    RunCache() = default;
    RunCache(const RunCache&) = delete;
    RunCache& operator=(const RunCache&) = delete;

    [[nodiscard]] const Operation* operationFor(const QuillsortAction& action);

   private:
    std::unordered_map<const QuillsortAction*, const Operation*> m_operations;
  };

  // applyActions over `operations()`, each action's operation taken from `cache`; the same
  // effects and log lines.
  static void applyActions(const QuillsortRule& rule, const mailhost::MessagePtr& message,
                           QuillsortRuleResult& result, RunCache& cache);

  // The result the rule's actions give: each action's operation applied in list order to a new
  // result. Actions read nothing of the message, so one such result stands for every match of
  // an unchanged rule. Null when an action raises platform::Exception, whose failure line names
  // the message: such a rule has its actions applied at each match instead.
  [[nodiscard]] static std::shared_ptr<const QuillsortRuleResult> resultOfActions(
      const QuillsortRule& rule);

  static void apply_Highlight(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Repeat(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Vibrate(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Stop_processing_rules(const QuillsortAction& action,
                                          QuillsortRuleResult& result);
  static void apply_Suppress_new_mail_sound(const QuillsortAction& action,
                                            QuillsortRuleResult& result);
  static void apply_Run_a_command(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Play_a_sound(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Copy_to_folder(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Move_to_folder(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Mark_as_unflagged(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Mark_as_flagged(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Mark_as_unread(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Mark_as_read(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Delete_message(const QuillsortAction& action, QuillsortRuleResult& result);
  static void apply_Display_a_notification(const QuillsortAction& action,
                                           QuillsortRuleResult& result);
};
