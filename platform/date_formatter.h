#pragma once

// Formats and parses dates with a pattern ("HH:mm", "cccc", ...) in a fixed locale, in the
// process's local time zone, independent of the user's locale settings. Built on ICU
// (icu::SimpleDateFormat; patterns are ICU's/Unicode TR35 date patterns). A formatter is used by
// one thread at a time; make one per use.
//
// Local time zone: a formatter takes the process's local zone when it is made, from TZ (an Olson
// identifier such as "Europe/Berlin", optionally with a leading ':') or else the system zone
// (/etc/localtime), rather than from ICU's cached default. The detected zone is kept and detected
// again when TZ's value differs from the last detection's, or when /etc/localtime's identity or
// modification time has changed (that file is looked at again at most once a second). So a test
// that changes TZ (setenv + tzset, see testing/env_guard.h) gets that zone in every formatter made
// afterwards; formatters made before keep theirs.
//
// Cost: each formatter is a new object, cloned from a format kept per (locale, pattern). The
// patterns "HH:mm" and "cccc" in "en_US_POSIX" format without ICU's formatter (from the zone's
// offset, giving ICU's text), and their parsed texts are kept per detected zone. Any thread; the
// kept formats and zones are shared under locks.
//
// Locale: only the formatter's own locale identifier counts (never LANG, LC_* or ICU's default
// locale), so "HH:mm" is always 24-hour with ASCII digits and "cccc" gives the English
// stand-alone weekday name ("Monday") under the default "en_US_POSIX".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform {

class DateFormatter {
 public:
  // Locale "en_US_POSIX", pattern "HH:mm", the process's local time zone as it is now.
  DateFormatter();
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  // An ICU locale identifier ("en_US_POSIX", "de_DE", ...).
  void setLocaleIdentifier(std::string_view identifier);
  void setDateFormat(std::string_view pattern);
  [[nodiscard]] const std::string& dateFormat() const;

  // The date as text in the local time zone; empty when ICU rejects the pattern (logged once).
  [[nodiscard]] std::string stringFromDate(Clock::TimePoint date) const;
  // The date the text stands for (fields the pattern lacks take the formatter's defaults, as the
  // platform does: 1970-01-01 in local time); nothing when the text does not fit the pattern.
  // Parsing is strict: lenient parsing is off, so out-of-range fields ("25:00"), text that stops
  // early ("07:"), other separators ("07.05") and text left over after the pattern ("07:05 pm",
  // "07:05 ") give nothing. ICU's rules for a number field still apply: white space before a
  // number is skipped and the hour may have one digit ("7:05" and " 07:05" fit "HH:mm").
  [[nodiscard]] std::optional<Clock::TimePoint> dateFromString(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
