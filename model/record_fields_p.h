#pragma once

// The field tables behind the records' dictionary form and keyed access. Each record class lists
// its scalar fields once, in declaration order, each with its dictionary key (which is also its
// property name), its default and the member that holds it; reading, writing and keyed access all
// go through that one list. Used only inside model/. Takes no locks.

#include <bitset>
#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/record.h"
#include "platform/property_list.h"

namespace record_fields {

// The default of a text field: fixed text, or the current time of day as "HH:mm" (taken once per
// read, so every such field of one read gets the same value).
enum class TextDefault { Fixed, CurrentTimeOfDay };

template <typename Record>
struct TextField {
  std::string_view key;
  std::string_view fallback;
  std::string Record::*member;
  TextDefault defaultKind = TextDefault::Fixed;
};

template <typename Record>
struct BooleanField {
  std::string_view key;
  bool fallback;
  bool Record::*member;
};

template <typename Record>
struct FieldTable {
  std::span<const TextField<Record>> texts;
  std::span<const BooleanField<Record>> booleans;
};

// The current time of day from the process clock, formatted "HH:mm" in the POSIX locale.
[[nodiscard]] std::string currentTimeOfDay();

// The truth value of `value`: a boolean, or a number (true when non-zero); nothing for any
// other type.
[[nodiscard]] std::optional<bool> truthValue(const platform::PlistValue& value);
// The array under `key`; null when it is missing or not an array.
[[nodiscard]] const platform::PlistArray* arrayValue(const platform::PlistDictionary* dictionary,
                                                     std::string_view key);

// The position of the field named `key` in `fields`; nothing when there is none.
template <typename Field>
[[nodiscard]] std::optional<std::size_t> fieldIndex(std::span<const Field> fields,
                                                    std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  return std::nullopt;
}

// Sets every field of the table from `dictionary` (may be null), giving the default to each
// field whose key is missing or holds a value of the wrong type. Walks the dictionary's entries
// once, so a record costs one pass over the few keys it holds rather than a look-up per field.
template <typename Record>
void readFields(Record& record, const FieldTable<Record>& table,
                const platform::PlistDictionary* dictionary) {
  constexpr std::size_t kMaximumFields = 32;
  assert(table.texts.size() <= kMaximumFields && table.booleans.size() <= kMaximumFields);
  std::bitset<kMaximumFields> textRead;
  std::bitset<kMaximumFields> booleanRead;
  if (dictionary) {
    for (const auto& [key, value] : *dictionary) {
      if (const auto index = fieldIndex(table.texts, key)) {
        if (const auto* text = value.asString()) {
          record.*table.texts[*index].member = *text;
          textRead.set(*index);
        }
      } else if (const auto index = fieldIndex(table.booleans, key)) {
        if (const auto truth = truthValue(value)) {
          record.*table.booleans[*index].member = *truth;
          booleanRead.set(*index);
        }
      }
    }
  }
  std::optional<std::string> timeOfDay;
  for (std::size_t i = 0; i < table.texts.size(); ++i) {
    if (textRead[i]) continue;
    const auto& field = table.texts[i];
    if (field.defaultKind == TextDefault::CurrentTimeOfDay) {
      if (!timeOfDay) timeOfDay = currentTimeOfDay();
      record.*field.member = *timeOfDay;
    } else {
      (record.*field.member).assign(field.fallback);
    }
  }
  for (std::size_t i = 0; i < table.booleans.size(); ++i) {
    if (!booleanRead[i]) record.*table.booleans[i].member = table.booleans[i].fallback;
  }
}

// Writes the field named `key` into `dictionary`: text as a string, a boolean as a boolean.
// Returns false when the table has no such field.
template <typename Record>
bool writeField(const Record& record, const FieldTable<Record>& table, std::string_view key,
                platform::PlistDictionary& dictionary) {
  for (const auto& field : table.texts) {
    if (field.key == key) {
      dictionary.insert_or_assign(std::string(key), platform::PlistValue(record.*field.member));
      return true;
    }
  }
  for (const auto& field : table.booleans) {
    if (field.key == key) {
      dictionary.insert_or_assign(std::string(key), platform::PlistValue(record.*field.member));
      return true;
    }
  }
  return false;
}

template <typename Record>
[[nodiscard]] std::optional<QuillsortObject::FieldValue> valueForKey(
    const Record& record, const FieldTable<Record>& table, std::string_view key) {
  for (const auto& field : table.texts) {
    if (field.key == key) return QuillsortObject::FieldValue(record.*field.member);
  }
  for (const auto& field : table.booleans) {
    if (field.key == key) return QuillsortObject::FieldValue(record.*field.member);
  }
  return std::nullopt;
}

template <typename Record>
bool setValueForKey(Record& record, const FieldTable<Record>& table, std::string_view key,
                    const QuillsortObject::FieldValue& value) {
  for (const auto& field : table.texts) {
    if (field.key != key) continue;
    const auto* text = std::get_if<std::string>(&value);
    if (!text) return false;
    record.*field.member = *text;
    return true;
  }
  for (const auto& field : table.booleans) {
    if (field.key != key) continue;
    const auto* boolean = std::get_if<bool>(&value);
    if (!boolean) return false;
    record.*field.member = *boolean;
    return true;
  }
  return false;
}

// The records built from the array under `key`: a new list, empty when the key is missing or
// not an array.
template <typename Record>
[[nodiscard]] std::shared_ptr<RecordList<Record>> readList(
    const platform::PlistDictionary* dictionary, std::string_view key) {
  return Record::arrayWithDictionaries(arrayValue(dictionary, key));
}

}  // namespace record_fields
