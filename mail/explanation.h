#pragma once

// Why the rules do what they do to one message, for a terminal tool: each enabled rule in order
// with every condition it looked at (what was compared, with what, and the outcome), whether it
// matched, whether it stopped the later rules, and the merged effects of the matching rules.
//
// Nothing is carried out: conditions run through the same evaluation as the driver's, actions
// fill per-rule results, and the results are merged but never executed. Location conditions are
// skipped, as in display mode, unless the caller asks for them to be evaluated as a real run
// would (which may wait seconds for a position). Destinations of copies and moves are looked up
// in the installed mail library, as the driver does.
//
// Threads: the caller's, not the main thread; one explanation at a time per message. Reads the
// platform clock for time and day conditions.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/conditions.h"
#include "mail/host/mail_library.h"
#include "mail/rule_results.h"

class Quillsort;
class QuillsortRule;

struct QuillsortRuleExplanation {
  enum class Outcome { Matched, DidNotMatch, Failed };

  std::shared_ptr<const QuillsortRule> rule;
  // The conditions looked at, in order; evaluation stops at the first deciding condition.
  std::vector<ConditionTrace> conditions;
  Outcome outcome = Outcome::DidNotMatch;
  // Failed: "<name>: <reason>" of what the evaluation raised; the driver logs the rule as failed
  // for the message and goes on with the next rule.
  std::string failure;
  // Matched: what the rule's actions ask for.
  std::shared_ptr<const QuillsortRuleResult> result;
  // Matched with "Stop processing rules": the later rules are not looked at.
  bool stopsProcessing = false;
};

struct QuillsortMessageExplanation {
  // Whether the rule set is switched on; when off, the driver would do nothing at all.
  bool rulesEnabled = false;
  // The enabled rules looked at, in order, up to the one that stopped processing.
  std::vector<QuillsortRuleExplanation> rules;
  // Enabled rules after a stop, which are not looked at.
  std::size_t rulesNotLookedAt = 0;
  // The matching rules' results merged as for a batch of this one message; never executed.
  std::shared_ptr<QuillsortRuleResults> effects;
};

enum class LocationConditions { Skip, Evaluate };

// Explains what the enabled rules of `ruleSet` do to `message`, whether or not the rule set is
// switched on. Raises only what the host raises outside the conditions and actions (a failing
// destination lookup while merging); failures of conditions are part of the explanation.
// Requires: `message` is not null.
[[nodiscard]] QuillsortMessageExplanation explainMessage(
    const Quillsort& ruleSet, const mailhost::MessagePtr& message,
    LocationConditions location = LocationConditions::Skip);
