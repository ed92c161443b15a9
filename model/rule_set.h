#pragma once

// The rule set: the master switch and the ordered rules. Its dictionary is the rules file.
// Takes no locks.

#include <memory>

#include "model/record.h"
#include "model/rule.h"

class Quillsort final : public QuillsortRecord<Quillsort> {
 public:
  // Switched off, no rules.
  Quillsort();

  [[nodiscard]] std::optional<platform::PlistDictionary> dictionary() const override;
  void updateWithDictionary(const platform::PlistDictionary* dictionary) override;
  [[nodiscard]] std::optional<FieldValue> valueForKey(std::string_view key) const override;
  bool setValueForKey(std::string_view key, const FieldValue& value) override;

  [[nodiscard]] bool enabled() const { return m_enabled; }
  [[nodiscard]] const std::shared_ptr<RecordList<QuillsortRule>>& rules() const { return m_rules; }

  void setEnabled(bool value) { m_enabled = value; }

 private:
  struct Fields;  // The field table: keys, defaults and members, in declaration order.

  bool m_enabled = false;
  std::shared_ptr<RecordList<QuillsortRule>> m_rules;
};
