#pragma once

// Short builders of rule-model records for tests, so a test reads as the rule it sets up:
//   auto rule = ruleWith("Invoices", {textCondition("Subject", "contains", "invoice")},
//                        {actionOf("Mark as read")});
// Header-only; used by test targets that link the rule model. One thread at a time, like the
// records.

#include <memory>
#include <string>
#include <vector>

#include "model/action.h"
#include "model/condition.h"
#include "model/rule.h"
#include "model/rule_set.h"

namespace testing_support {

using ConditionPtr = std::shared_ptr<QuillsortCondition>;
using ActionPtr = std::shared_ptr<QuillsortAction>;
using RulePtr = std::shared_ptr<QuillsortRule>;

// A condition of `kind` with its defaults.
inline ConditionPtr conditionOf(std::string kind) {
  auto condition = std::make_shared<QuillsortCondition>();
  condition->setCondition(std::move(kind));
  return condition;
}

// A text condition ("Subject", "Sender", ...): `comparator` is the string comparator, except for
// "Account" and "Day", where it is the object comparator and `value` the account or day.
inline ConditionPtr textCondition(std::string kind, std::string comparator, std::string value) {
  auto condition = conditionOf(kind);
  if (kind == "Account") {
    condition->setObjectComparator(std::move(comparator));
    condition->setAccount(std::move(value));
  } else if (kind == "Day") {
    condition->setObjectComparator(std::move(comparator));
    condition->setDay(std::move(value));
  } else {
    condition->setStringComparator(std::move(comparator));
    condition->setStringValue(std::move(value));
  }
  return condition;
}

inline ConditionPtr headerCondition(std::string header, std::string comparator, std::string value) {
  auto condition = textCondition("Header", std::move(comparator), std::move(value));
  condition->setHeader(std::move(header));
  return condition;
}

inline ConditionPtr timeCondition(std::string kind, std::string start, std::string end) {
  auto condition = conditionOf(std::move(kind));
  condition->setStartTime(std::move(start));
  condition->setEndTime(std::move(end));
  return condition;
}

// An action of `kind` with its defaults.
inline ActionPtr actionOf(std::string kind) {
  auto action = std::make_shared<QuillsortAction>();
  action->setAction(std::move(kind));
  return action;
}

// A "Copy to folder" or "Move to folder" action.
inline ActionPtr folderAction(std::string kind, std::string account, std::string folder) {
  auto action = actionOf(std::move(kind));
  action->setAccount(std::move(account));
  action->setFolder(std::move(folder));
  return action;
}

// An enabled rule.
inline RulePtr ruleWith(std::string name, std::vector<ConditionPtr> conditions,
                        std::vector<ActionPtr> actions, std::string match = "Any condition") {
  auto rule = std::make_shared<QuillsortRule>();
  rule->setEnabled(true);
  rule->setName(std::move(name));
  rule->setMatch(std::move(match));
  for (auto& condition : conditions) rule->conditions()->push_back(std::move(condition));
  for (auto& action : actions) rule->actions()->push_back(std::move(action));
  return rule;
}

inline std::shared_ptr<Quillsort> ruleSetWith(std::vector<RulePtr> rules, bool enabled = true) {
  auto ruleSet = std::make_shared<Quillsort>();
  ruleSet->setEnabled(enabled);
  for (auto& rule : rules) ruleSet->rules()->push_back(std::move(rule));
  return ruleSet;
}

}  // namespace testing_support
