/*
 * Stores a rule condition as a property-list dictionary, reads it back and words it as a one-line
 * label. A static table of text fields serves reading, writing and keyed access, and the kind text
 * decides which fields are written and how the label is phrased. Numbers are kept as the text that
 * was entered and parsed when needed: the radius by radiusMeters(), the coordinates while the
 * label is built. Neither parser reports an error; unusable text turns into a fixed value instead.
 */
#include "model/condition.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "model/kinds.h"
#include "model/labels_p.h"
#include "model/record_fields_p.h"

using record_fields::TextDefault;
using record_fields::TextField;
namespace key = stored::key;

// Each field with its key and the value it takes when the key is missing.
struct QuillsortCondition::Fields {
  // For the rows marked CurrentTimeOfDay the empty text is not the default: a missing time becomes
  // the time of day at the moment of reading, so two conditions built from the same dictionary can
  // differ.
  static constexpr TextField<QuillsortCondition> kTexts[] = {
      {key::kCondition, stored::condition_kind::kSubject, &QuillsortCondition::m_condition},
      {key::kHeader, "", &QuillsortCondition::m_header},
      {key::kStringComparator, stored::comparator::kEquals,
       &QuillsortCondition::m_stringComparator},
      {key::kObjectComparator, stored::comparator::kEquals,
       &QuillsortCondition::m_objectComparator},
      {key::kStringValue, "", &QuillsortCondition::m_stringValue},
      {key::kAccount, "", &QuillsortCondition::m_account},
      {key::kRadius, "3000", &QuillsortCondition::m_radius},
      {key::kLocation, "", &QuillsortCondition::m_location},
      {key::kLatitude, "", &QuillsortCondition::m_latitude},
      {key::kLongitude, "", &QuillsortCondition::m_longitude},
      {key::kStartTime, "", &QuillsortCondition::m_startTime, TextDefault::CurrentTimeOfDay},
      {key::kEndTime, "", &QuillsortCondition::m_endTime, TextDefault::CurrentTimeOfDay},
      {key::kDay, "Monday", &QuillsortCondition::m_day},
  };
  // A condition has no boolean fields, so that half of the table is empty.
  static constexpr record_fields::FieldTable<QuillsortCondition> kTable{kTexts, {}};
};

QuillsortCondition::QuillsortCondition() { updateWithDictionary(nullptr); }

std::optional<platform::PlistDictionary> QuillsortCondition::dictionary() const {
  platform::PlistDictionary dictionary;
  // The kind is stored whatever its text is, and then the fields that kind uses. Values held for
  // other kinds are not saved.
  dictionary.emplace(key::kCondition, m_condition);
  for (auto field : stored::keysForKind(stored::kConditionKindKeys, m_condition)) {
    record_fields::writeField(*this, Fields::kTable, field, dictionary);
  }
  return dictionary;
}

void QuillsortCondition::updateWithDictionary(const platform::PlistDictionary* dictionary) {
  record_fields::readFields(*this, Fields::kTable, dictionary);
}

std::optional<QuillsortObject::FieldValue> QuillsortCondition::valueForKey(
    std::string_view key) const {
  return record_fields::valueForKey(*this, Fields::kTable, key);
}

bool QuillsortCondition::setValueForKey(std::string_view key, const FieldValue& value) {
  return record_fields::setValueForKey(*this, Fields::kTable, key, value);
}

int QuillsortCondition::radiusMeters() const {
  constexpr int kDefaultRadiusMeters = 3000;
  // The leading decimal integer: blanks skipped, an optional sign, then digits up to the first
  // other character. Values beyond the range of int stop at its limits rather than wrapping.
  std::size_t at = 0;
  const auto& text = m_radius;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r' || text[at] == '\v' || text[at] == '\f')) {
    ++at;
  }
  bool negative = false;
  // The sign is read and stepped over in one go. A second sign is no digit, so "--5" has no number
  // and ends as 3000.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  // One more than the largest int, 2147483648, because the smallest int has that magnitude and
  // must be reachable once the sign is applied.
  constexpr long long kLimit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Capping at each digit keeps the product far inside long long, however long the text is.
    // "99999999999" stops at 2147483648 and the clamp below makes it 2147483647; with a minus sign
    // it becomes -2147483648.
    value = std::min(value * 10 + (text[at] - '0'), kLimit);
  }
  if (negative) value = -value;
  value = std::clamp<long long>(value, std::numeric_limits<int>::min(),
                                std::numeric_limits<int>::max());
  // Zero covers an entered "0" and text without digits alike; a negative radius is passed on as it
  // is.
  return value == 0 ? kDefaultRadiusMeters : static_cast<int>(value);
}

namespace {

// The number at the start of `text` in decimal notation, as the labels read coordinates: blanks
// skipped, then an optional sign and a decimal number; 0 when there is none. Independent of the
// C library's locale, so "51.5" reads the same everywhere.
double leadingDouble(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\n\r\v\f");
  // Empty or blank text ends here, since removing a prefix of npos characters would be undefined.
  if (at == std::string_view::npos) return 0;
  text.remove_prefix(at);
  // std::from_chars accepts a leading minus but not a plus, so "+51.5" would otherwise read as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  // Parsing stops at the first character that does not fit, so "51.5N" gives 51.5.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  // Text without a number and values outside the range of double, such as "1e999", both give 0.
  return error == std::errc() ? value : 0;
}

}  // namespace

std::string QuillsortCondition::label() const {
  namespace kind = stored::condition_kind;
  const auto& k = m_condition;
  if (k == kind::kHasBeenRead || k == kind::kHasNotBeenRead) return k;
  if (k == kind::kTimeIsBetween) return fmt::format("Between {} and {}", m_startTime, m_endTime);
  if (k == kind::kTimeIsNotBetween) {
    return fmt::format("Outside {} and {}", m_startTime, m_endTime);
  }
  if (k == kind::kLocationIsWithin || k == kind::kLocationIsNotWithin) {
    // A place name takes precedence over the coordinates. With name and coordinates all empty the
    // place reads "0.000, 0.000".
    auto place = !m_location.empty() ? m_location
                                     : fmt::format("{:.3f}, {:.3f}", leadingDouble(m_latitude),
                                                   leadingDouble(m_longitude));
    // The parsed radius is shown, not the stored text, so "1500.7" appears as 1500m and an empty
    // radius as 3000m.
    return fmt::format("{} {}m of {}", k == kind::kLocationIsWithin ? "Within" : "Outside",
                       radiusMeters(), place);
  }
  // Accounts and days are compared with the object comparator, the kinds further down with the
  // string comparator; each label has to show the one that belongs to its kind.
  if (k == kind::kAccount) {
    return fmt::format("{} {} {}", k, m_objectComparator, labels::accountDisplayName(m_account));
  }
  if (k == kind::kDay) return fmt::format("{} {} {}", k, m_objectComparator, m_day);
  // The header's name takes the place of the kind, so a condition on List-Id begins "List-Id
  // header".
  if (k == kind::kHeader) {
    return fmt::format("{} header {} {}", m_header, m_stringComparator, m_stringValue);
  }
  // The remaining kinds, among them the default subject condition and unknown texts, share this
  // form.
  return fmt::format("{} {} {}", k, m_stringComparator, m_stringValue);
}
