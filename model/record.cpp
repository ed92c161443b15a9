/*
 * Gives the base record neutral answers, so a kind that overrides nothing has no dictionary,
 * ignores updates and refuses each key.
 */
#include "model/record.h"

std::optional<platform::PlistDictionary> QuillsortObject::dictionary() const {
  return std::nullopt;
}

void QuillsortObject::updateWithDictionary(const platform::PlistDictionary* /*dictionary*/) {}

std::optional<QuillsortObject::FieldValue> QuillsortObject::valueForKey(
    std::string_view /*key*/) const {
  return std::nullopt;
}

bool QuillsortObject::setValueForKey(std::string_view /*key*/, const FieldValue& /*value*/) {
  return false;
}
