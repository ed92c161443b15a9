#pragma once

// A condition of a rule: its kind and the fields the kinds use. Takes no locks.

#include <string>

#include "model/record.h"

class QuillsortCondition final : public QuillsortRecord<QuillsortCondition> {
 public:
  // Every field at its default; the two times are the current time of day.
  QuillsortCondition();

  [[nodiscard]] std::optional<platform::PlistDictionary> dictionary() const override;
  void updateWithDictionary(const platform::PlistDictionary* dictionary) override;
  [[nodiscard]] std::optional<FieldValue> valueForKey(std::string_view key) const override;
  bool setValueForKey(std::string_view key, const FieldValue& value) override;

  // One line for the settings screens, built from the fields each time. An "Account" condition
  // asks the mail library for the account's display name and shows the stored URL text where it
  // has none (or no library is installed).
  [[nodiscard]] std::string label() const;
  // The leading decimal integer of `radius` (blanks skipped, an optional sign, digits up to the
  // first other character); 0, or no digits, gives 3000: "1500.7" gives 1500, "-5" gives -5.
  // Values beyond the range of int give its nearest limit.
  [[nodiscard]] int radiusMeters() const;

  [[nodiscard]] const std::string& condition() const { return m_condition; }
  [[nodiscard]] const std::string& header() const { return m_header; }
  [[nodiscard]] const std::string& stringComparator() const { return m_stringComparator; }
  [[nodiscard]] const std::string& objectComparator() const { return m_objectComparator; }
  [[nodiscard]] const std::string& stringValue() const { return m_stringValue; }
  [[nodiscard]] const std::string& account() const { return m_account; }
  [[nodiscard]] const std::string& radius() const { return m_radius; }
  [[nodiscard]] const std::string& location() const { return m_location; }
  [[nodiscard]] const std::string& latitude() const { return m_latitude; }
  [[nodiscard]] const std::string& longitude() const { return m_longitude; }
  [[nodiscard]] const std::string& startTime() const { return m_startTime; }
  [[nodiscard]] const std::string& endTime() const { return m_endTime; }
  [[nodiscard]] const std::string& day() const { return m_day; }

  void setCondition(std::string value) { m_condition = std::move(value); }
  void setHeader(std::string value) { m_header = std::move(value); }
  void setStringComparator(std::string value) { m_stringComparator = std::move(value); }
  void setObjectComparator(std::string value) { m_objectComparator = std::move(value); }
  void setStringValue(std::string value) { m_stringValue = std::move(value); }
  void setAccount(std::string value) { m_account = std::move(value); }
  void setRadius(std::string value) { m_radius = std::move(value); }
  void setLocation(std::string value) { m_location = std::move(value); }
  void setLatitude(std::string value) { m_latitude = std::move(value); }
  void setLongitude(std::string value) { m_longitude = std::move(value); }
  void setStartTime(std::string value) { m_startTime = std::move(value); }
  void setEndTime(std::string value) { m_endTime = std::move(value); }
  void setDay(std::string value) { m_day = std::move(value); }

 private:
  struct Fields;  // The field table: keys, defaults and members, in declaration order.

  std::string m_condition;
  std::string m_header;
  std::string m_stringComparator;
  std::string m_objectComparator;
  std::string m_stringValue;
  std::string m_account;
  std::string m_radius;
  std::string m_location;
  std::string m_latitude;
  std::string m_longitude;
  std::string m_startTime;
  std::string m_endTime;
  std::string m_day;
};
