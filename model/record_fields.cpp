/*
 * Turns loosely typed property-list values into what the field tables and list readers need, and
 * reports a missing or unsuitable value as nothing or null, so that the caller falls back to a
 * default.
 */
#include "model/helpers.h"
#include "model/record_fields_p.h"
#include "platform/clock.h"

namespace record_fields {
namespace {

const platform::PlistValue* find(const platform::PlistDictionary* dictionary,
                                 std::string_view key) {
  if (!dictionary) return nullptr;
  auto found = dictionary->find(key);
  return found == dictionary->end() ? nullptr : &found->second;
}

}  // namespace

std::string currentTimeOfDay() { return dateFormatter()->stringFromDate(platform::clock().now()); }

std::optional<bool> truthValue(const platform::PlistValue& value) {
  if (auto boolean = value.asBoolean()) return *boolean;
  // Numbers count too: 2 reads as true and 0.0 as false, while text falls through to nothing.
  if (auto integer = value.asInteger()) return *integer != 0;
  if (auto real = value.asReal()) return *real != 0;
  return std::nullopt;
}

const platform::PlistArray* arrayValue(const platform::PlistDictionary* dictionary,
                                       std::string_view key) {
  const auto* value = find(dictionary, key);
  return value ? value->asArray() : nullptr;
}

}  // namespace record_fields
