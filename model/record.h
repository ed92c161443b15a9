#pragma once

// The base of every record of the rule model and its dictionary form. A record's dictionary is
// what survives editing and storage: the settings screens copy a record through it and the rules
// file is the rule set's dictionary. Records take no locks: one thread at a time.
//
// Reading never fails: a missing key gives the field's default, an unknown key is dropped, and a
// value of the wrong property-list type (a number where text is expected, an array element that
// is not a dictionary) reads as that field's default.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/property_list.h"

// An ordered list of records, shared by reference: replacing a record's list (which only
// updateWithDictionary does) leaves holders of the old list with the old records.
template <typename Record>
using RecordList = std::vector<std::shared_ptr<Record>>;

class QuillsortObject {
 public:
  // A field's value in the keyed interface: booleans as booleans, everything else as text.
  using FieldValue = std::variant<bool, std::string>;

  QuillsortObject() = default;
  QuillsortObject(const QuillsortObject&) = delete;
  QuillsortObject& operator=(const QuillsortObject&) = delete;
  virtual ~QuillsortObject() = default;

  // A new dictionary of the record's fields as its kind writes them; nothing for the base.
  [[nodiscard]] virtual std::optional<platform::PlistDictionary> dictionary() const;
  // Sets every field from `dictionary` (may be null): present keys give their value, missing
  // keys (or values of the wrong type) the field's default. The base does nothing.
  virtual void updateWithDictionary(const platform::PlistDictionary* dictionary);

  // Keyed access by field name, as the settings screens read and write fields. valueForKey gives
  // nothing for a name that is not a scalar field of the record. setValueForKey returns false,
  // changing nothing, for an unknown name or a value of the other type.
  [[nodiscard]] virtual std::optional<FieldValue> valueForKey(std::string_view key) const;
  virtual bool setValueForKey(std::string_view key, const FieldValue& value);
};

// Class operations of a concrete record class.
template <typename Record>
class QuillsortRecord : public QuillsortObject {
 public:
  // A new record, initialised with its defaults and then given `dictionary` (may be null).
  [[nodiscard]] static std::shared_ptr<Record> withDictionary(
      const platform::PlistDictionary* dictionary) {
    auto record = std::make_shared<Record>();
    record->updateWithDictionary(dictionary);
    return record;
  }

  // One new record per element, in order; an element that is not a dictionary gives a record
  // with its defaults. No array gives an empty list.
  [[nodiscard]] static std::shared_ptr<RecordList<Record>> arrayWithDictionaries(
      const platform::PlistArray* array) {
    auto list = std::make_shared<RecordList<Record>>();
    if (!array) return list;
    list->reserve(array->size());
    for (const auto& element : *array) list->push_back(withDictionary(element.asDictionary()));
    return list;
  }

  // Each record's dictionary, in order.
  [[nodiscard]] static platform::PlistArray arrayOfDictionaries(const RecordList<Record>& records) {
    platform::PlistArray array;
    array.reserve(records.size());
    for (const auto& record : records) {
      auto dictionary = record->dictionary();
      array.emplace_back(dictionary ? std::move(*dictionary) : platform::PlistDictionary{});
    }
    return array;
  }
};
