#pragma once

// Formats and parses dates with a pattern ("HH:mm", "cccc", ...) in a fixed locale, in the
// process's local time zone, independent of the user's locale settings. Built on ICU. A formatter
// is used by one thread at a time; make one per use.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform {

class DateFormatter {
 public:
  // Locale "en_US_POSIX", pattern "HH:mm".
  DateFormatter();
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  void setLocaleIdentifier(std::string_view identifier);
  void setDateFormat(std::string_view pattern);
  [[nodiscard]] const std::string& dateFormat() const;

  [[nodiscard]] std::string stringFromDate(Clock::TimePoint date) const;
  // The date the text stands for (fields the pattern lacks take the formatter's defaults, as the
  // platform does: 1970-01-01 in local time); nothing when the text does not fit the pattern.
  [[nodiscard]] std::optional<Clock::TimePoint> dateFromString(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
