/*
 * Converts the whole rule set to and from its dictionary, leaving each element of the list to
 * QuillsortRule, which in turn builds its own conditions and actions. The switch goes through the
 * field table; the list is read and written separately, so keyed access cannot reach it.
 */
#include "model/rule_set.h"

#include "model/kinds.h"
#include "model/record_fields_p.h"

using record_fields::BooleanField;
namespace key = stored::key;

// The master switch with its key and the value it takes when the key is missing. The list
// ("rules") is empty when missing.
struct Quillsort::Fields {
  static constexpr BooleanField<Quillsort> kBooleans[] = {
      {key::kEnabled, false, &Quillsort::m_enabled},
  };
  // There are no text fields, so the first span is empty and setting a key to text returns false.
  static constexpr record_fields::FieldTable<Quillsort> kTable{{}, kBooleans};
};

Quillsort::Quillsort() { updateWithDictionary(nullptr); }

std::optional<platform::PlistDictionary> Quillsort::dictionary() const {
  platform::PlistDictionary dictionary;
  dictionary.emplace(key::kEnabled, m_enabled);
  dictionary.emplace(key::kRules, QuillsortRule::arrayOfDictionaries(*m_rules));
  return dictionary;
}

void Quillsort::updateWithDictionary(const platform::PlistDictionary* dictionary) {
  record_fields::readFields(*this, Fields::kTable, dictionary);
  m_rules = record_fields::readList<QuillsortRule>(dictionary, key::kRules);
}

std::optional<QuillsortObject::FieldValue> Quillsort::valueForKey(std::string_view key) const {
  return record_fields::valueForKey(*this, Fields::kTable, key);
}

bool Quillsort::setValueForKey(std::string_view key, const FieldValue& value) {
  return record_fields::setValueForKey(*this, Fields::kTable, key, value);
}
