/*
 * Converts a rule to and from its dictionary and gives keyed access to its scalar fields. One
 * table drives reading and keyed access, while writing names each key by hand, so a new scalar
 * field needs both a table entry and a line in dictionary(). The two lists stay outside the table,
 * which is why keyed access does not reach them.
 */
#include "model/rule.h"

#include "model/kinds.h"
#include "model/record_fields_p.h"

using record_fields::BooleanField;
using record_fields::TextField;
namespace key = stored::key;

// Each scalar field with its key and the value it takes when the key is missing. The lists
// ("conditions", "actions") are empty when missing.
struct QuillsortRule::Fields {
  static constexpr BooleanField<QuillsortRule> kBooleans[] = {
      {key::kEnabled, false, &QuillsortRule::m_enabled},
  };
  static constexpr TextField<QuillsortRule> kTexts[] = {
      {key::kName, "", &QuillsortRule::m_name},
      {key::kMatch, stored::match_mode::kAnyCondition, &QuillsortRule::m_match},
  };
  static constexpr record_fields::FieldTable<QuillsortRule> kTable{kTexts, kBooleans};
};

// Reading a null dictionary sets the table's defaults and also creates both lists, so dictionary()
// can dereference them without a check.
QuillsortRule::QuillsortRule() { updateWithDictionary(nullptr); }

std::optional<platform::PlistDictionary> QuillsortRule::dictionary() const {
  platform::PlistDictionary dictionary;
  dictionary.emplace(key::kEnabled, m_enabled);
  dictionary.emplace(key::kName, m_name);
  dictionary.emplace(key::kMatch, m_match);
  dictionary.emplace(key::kConditions, QuillsortCondition::arrayOfDictionaries(*m_conditions));
  dictionary.emplace(key::kActions, QuillsortAction::arrayOfDictionaries(*m_actions));
  return dictionary;
}

void QuillsortRule::updateWithDictionary(const platform::PlistDictionary* dictionary) {
  record_fields::readFields(*this, Fields::kTable, dictionary);
  m_conditions = record_fields::readList<QuillsortCondition>(dictionary, key::kConditions);
  m_actions = record_fields::readList<QuillsortAction>(dictionary, key::kActions);
}

std::optional<QuillsortObject::FieldValue> QuillsortRule::valueForKey(std::string_view key) const {
  return record_fields::valueForKey(*this, Fields::kTable, key);
}

bool QuillsortRule::setValueForKey(std::string_view key, const FieldValue& value) {
  return record_fields::setValueForKey(*this, Fields::kTable, key, value);
}

std::string QuillsortRule::label() const { return m_name; }
