#pragma once

// A rule set made ready for evaluating many messages: the conditions of its rules planned once
// (QuillsortConditionPlan), each rule's switch read once, and the per-rule result of each rule's
// actions made once, since actions read nothing of the message. Evaluating with it gives exactly
// the results, failures and log lines that evaluating the rule set itself gives.
//
// The driver keeps the prepared form of the loaded rule set beside it and makes it again when the
// rules are replaced (QuillsortDriverState::preparedRules).
//
// Requires: the rule set is not changed in place while a prepared form of it is in use (a loaded
// rule set is replaced as a whole). Constant after construction; any thread, any number at once.

#include <cstddef>
#include <memory>
#include <vector>

#include "mail/conditions.h"

class Quillsort;
class QuillsortRule;
class QuillsortRuleResult;

class QuillsortPreparedRules final {
 public:
  struct Rule {
    const QuillsortRule* rule = nullptr;  // Borrowed from the rule set.
    bool enabled = false;
    // What the rule's actions give, shared by all its matches; null when an action raised, so
    // the actions are applied (and their failures logged) at each match.
    std::shared_ptr<const QuillsortRuleResult> result;
  };

  // Keeps `ruleSet` alive for as long as the prepared form lives.
  [[nodiscard]] static std::shared_ptr<const QuillsortPreparedRules> prepare(
      std::shared_ptr<const Quillsort> ruleSet);
  // Borrows `ruleSet`, which must outlive the prepared form (one call's worth of use).
  explicit QuillsortPreparedRules(const Quillsort& ruleSet);

  QuillsortPreparedRules(const QuillsortPreparedRules&) = delete;
  QuillsortPreparedRules& operator=(const QuillsortPreparedRules&) = delete;

  [[nodiscard]] const Quillsort& ruleSet() const { return m_ruleSet; }
  [[nodiscard]] const std::vector<Rule>& rules() const { return m_rules; }
  [[nodiscard]] const QuillsortConditionPlan& conditions() const { return m_conditions; }

 private:
  QuillsortPreparedRules(std::shared_ptr<const Quillsort> owned, const Quillsort& ruleSet);

  // Constant after construction.
  const std::shared_ptr<const Quillsort> m_owned;  // Null when borrowed.
  const Quillsort& m_ruleSet;
  const QuillsortConditionPlan m_conditions;
  std::vector<Rule> m_rules;
};
