#pragma once

// A rule: name, switch, match mode and its ordered conditions and actions. Takes no locks.

#include <memory>
#include <string>

#include "model/action.h"
#include "model/condition.h"
#include "model/record.h"

class QuillsortRule final : public QuillsortRecord<QuillsortRule> {
 public:
  // Switched off, no name, "Any condition", empty lists.
  QuillsortRule();

  [[nodiscard]] std::optional<platform::PlistDictionary> dictionary() const override;
  void updateWithDictionary(const platform::PlistDictionary* dictionary) override;
  [[nodiscard]] std::optional<FieldValue> valueForKey(std::string_view key) const override;
  bool setValueForKey(std::string_view key, const FieldValue& value) override;

  // The rule's name, unchanged.
  [[nodiscard]] std::string label() const;

  [[nodiscard]] bool enabled() const { return m_enabled; }
  [[nodiscard]] const std::string& name() const { return m_name; }
  [[nodiscard]] const std::string& match() const { return m_match; }
  // The lists: their contents change in place; updateWithDictionary replaces them.
  [[nodiscard]] const std::shared_ptr<RecordList<QuillsortCondition>>& conditions() const {
    return m_conditions;
  }
  [[nodiscard]] const std::shared_ptr<RecordList<QuillsortAction>>& actions() const {
    return m_actions;
  }

  void setEnabled(bool value) { m_enabled = value; }
  void setName(std::string value) { m_name = std::move(value); }
  void setMatch(std::string value) { m_match = std::move(value); }

 private:
  struct Fields;  // The field table: keys, defaults and members, in declaration order.

  bool m_enabled = false;
  std::string m_name;
  std::string m_match;
  std::shared_ptr<RecordList<QuillsortCondition>> m_conditions;
  std::shared_ptr<RecordList<QuillsortAction>> m_actions;
};
