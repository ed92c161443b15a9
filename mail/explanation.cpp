/*
 * Runs the enabled rules against one message without executing anything, and records per rule what
 * was looked at, the outcome and the effects asked for. Condition tests report through a trace
 * callback into the rule's entry; the actions of a matching rule fill a result, which is merged
 * into the shared effects. After a rule that stops processing, the remaining enabled rules are
 * only counted.
 */
#include "mail/explanation.h"

#include <cassert>

#include "mail/action_performer.h"
#include "model/rule_set.h"
#include "platform/exception.h"

QuillsortMessageExplanation explainMessage(const Quillsort& ruleSet,
                                           const mailhost::MessagePtr& message,
                                           LocationConditions location) {
  assert(message);
  QuillsortMessageExplanation explanation;
  explanation.rulesEnabled = ruleSet.enabled();
  explanation.effects = QuillsortRuleResults::create();
  const bool skipLocation = location == LocationConditions::Skip;
  bool stopped = false;
  // The same walk as the driver's resultsForMessages, recording instead of logging.
  for (const auto& rule : *ruleSet.rules()) {
    if (!rule->enabled()) continue;
    if (stopped) {
      ++explanation.rulesNotLookedAt;
      continue;
    }
    // The callback below writes through this reference, so nothing may be added to `rules` until
    // this rule is done: growth could move the entry.
    auto& entry = explanation.rules.emplace_back();
    entry.rule = rule;
    try {
      const bool matched = ruleMatchesMessage(
          *rule, *message, skipLocation,
          [&entry](const ConditionTrace& trace) { entry.conditions.push_back(trace); });
      // The entry keeps its default outcome, DidNotMatch.
      if (!matched) continue;
      auto result = std::make_shared<QuillsortRuleResult>();
      QuillsortActionPerformer::applyActions(*rule, message, *result);
      entry.outcome = QuillsortRuleExplanation::Outcome::Matched;
      entry.result = result;
      entry.stopsProcessing = result->stop();
      explanation.effects->addResult(result, message);
      stopped = result->stop();
    } catch (const platform::Exception& failure) {
      // The driver logs this rule as failed for the message and goes on with the next one.
      entry.outcome = QuillsortRuleExplanation::Outcome::Failed;
      // Conditions traced before the failure stay in the entry, and `stopped` is still false, so a
      // failing rule does not end the walk.
      entry.failure = failure.name() + ": " + failure.reason();
    }
  }
  return explanation;
}
