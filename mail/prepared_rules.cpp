/*
 * Makes the prepared form in one pass: the owning and the borrowing way in both end in the private
 * constructor, which plans the conditions, then walks the rules.
 */
#include "mail/prepared_rules.h"

#include <utility>

#include "mail/action_performer.h"
#include "mail/rule_result.h"
#include "model/rule_set.h"

std::shared_ptr<const QuillsortPreparedRules> QuillsortPreparedRules::prepare(
    std::shared_ptr<const Quillsort> ruleSet) {
  // Taken before the move below empties `ruleSet`, which must not be null; the rule set itself
  // stays put, so the reference holds.
  const Quillsort& rules = *ruleSet;
  // The constructor that owns is private, so that only a shared rule set is kept this way.
  return std::shared_ptr<const QuillsortPreparedRules>(
      new QuillsortPreparedRules(std::move(ruleSet), rules));
}

QuillsortPreparedRules::QuillsortPreparedRules(const Quillsort& ruleSet)
    : QuillsortPreparedRules(nullptr, ruleSet) {}

QuillsortPreparedRules::QuillsortPreparedRules(std::shared_ptr<const Quillsort> owned,
                                               const Quillsort& ruleSet)
    : m_owned(std::move(owned)), m_ruleSet(ruleSet), m_conditions(ruleSet) {
  m_rules.reserve(ruleSet.rules()->size());
  // Entries keep the rule set's order, so an index means the same rule in both lists.
  for (const auto& rule : *ruleSet.rules()) {
    m_rules.push_back({.rule = rule.get(),
                       .enabled = rule->enabled(),
                       .result = QuillsortActionPerformer::resultOfActions(*rule)});
  }
}
