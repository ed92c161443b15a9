/*
 * Checks formatting and parsing against literal expected values and, for the two fixed patterns,
 * against ICU itself. Instants are built in UTC, so the shift to local time is part of what is
 * checked. A formatter takes its zone in its constructor, so a test that depends on the zone
 * creates the TimeZoneGuard first and the formatter after it. Parsed texts are kept for the whole
 * process, and tests that parse the same text share an answer only within one detected zone
 * generation.
 */
#include "platform/date_formatter.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "testing/env_guard.h"

namespace {

using namespace std::chrono;
using platform::Clock;
using platform::DateFormatter;
using testing_support::LocaleEnvGuard;
using testing_support::TimeZoneGuard;

Clock::TimePoint utc(int year, unsigned month, unsigned day, int hour, int minute) {
  // sys_days counts days in UTC, so the result does not depend on TZ. The parameters hide the
  // chrono types of the same names, which is why those are written with std::chrono here.
  const sys_days date =
      year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return Clock::TimePoint(date) + hours(hour) + minutes(minute);
}

// Sets ICU's default locale for the guard's lifetime, as a host whose user has that locale would
// have it (ICU takes its default from LANG/LC_* once, so setting the variables alone may be late).
class IcuDefaultLocaleGuard {
 public:
  // The initialiser list saves the current default before the body replaces it; the other order
  // would lose the value to restore.
  explicit IcuDefaultLocaleGuard(const char* name) : m_previous(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }
  ~IcuDefaultLocaleGuard() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(m_previous, status);
  }
  // A copy would restore the default a second time, at a moment set by its own lifetime.
  IcuDefaultLocaleGuard(const IcuDefaultLocaleGuard&) = delete;
  IcuDefaultLocaleGuard& operator=(const IcuDefaultLocaleGuard&) = delete;

 private:
  icu::Locale m_previous;
};

TEST(DateFormatter, DefaultsToHourMinutePattern) {
  const DateFormatter formatter;
  EXPECT_EQ(formatter.dateFormat(), "HH:mm");
}

TEST(DateFormatter, FormatsTimeOfDayAndWeekdayInTheLocalZone) {
  struct Case {
    const char* pattern;  // Nothing: the formatter's default pattern.
    const char* zone;
    Clock::TimePoint date;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "UTC", utc(2024, 6, 3, 7, 5), "07:05"},
      {nullptr, "UTC", utc(2024, 6, 3, 0, 0), "00:00"},
      {nullptr, "UTC", utc(2024, 6, 3, 23, 59), "23:59"},
      {nullptr, "UTC", utc(2024, 6, 3, 19, 30), "19:30"},
      {nullptr, "Europe/Berlin", utc(2024, 6, 3, 5, 5), "07:05"},   // summer time, UTC+2
      {nullptr, "Europe/Berlin", utc(2024, 1, 15, 6, 5), "07:05"},  // winter time, UTC+1
      {nullptr, "America/New_York", utc(2024, 1, 15, 12, 5), "07:05"},
      {nullptr, "Asia/Kolkata", utc(2024, 1, 15, 1, 35), "07:05"},  // UTC+5:30
      {nullptr, ":Europe/Berlin", utc(2024, 6, 3, 5, 5), "07:05"},  // POSIX's leading colon
      {"cccc", "UTC", utc(2024, 1, 1, 12, 0), "Monday"},
      {"cccc", "UTC", utc(2024, 1, 2, 12, 0), "Tuesday"},
      {"cccc", "UTC", utc(2024, 1, 3, 12, 0), "Wednesday"},
      {"cccc", "UTC", utc(2024, 2, 29, 12, 0), "Thursday"},
      {"cccc", "UTC", utc(2024, 1, 5, 12, 0), "Friday"},
      {"cccc", "UTC", utc(2024, 1, 6, 12, 0), "Saturday"},
      {"cccc", "UTC", utc(2024, 1, 7, 12, 0), "Sunday"},
      {"cccc", "UTC", utc(1970, 1, 1, 0, 0), "Thursday"},
      // The same instant on different days, depending on the zone.
      {"cccc", "Pacific/Auckland", utc(2024, 1, 1, 12, 0), "Tuesday"},  // 01:00 on the 2nd
      {"cccc", "America/New_York", utc(2024, 1, 1, 3, 0), "Sunday"},    // 22:00 on the 31st
      {"cccc", "Europe/Berlin", utc(2024, 1, 1, 23, 30), "Tuesday"},    // 00:30 on the 2nd
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern ? c.pattern : "default pattern") + " in " + c.zone);
    const TimeZoneGuard zone(c.zone);
    DateFormatter formatter;
    if (c.pattern) {
      formatter.setDateFormat(c.pattern);
      EXPECT_EQ(formatter.dateFormat(), c.pattern);
    }
    // For the weekday rows the local days since the epoch pick the name: 2024-01-01 is day 19723,
    // and (19723 + 4) mod 7 is 1, which is Monday in a table that starts with Sunday at 0.
    EXPECT_EQ(formatter.stringFromDate(c.date), c.expected);
  }
}

TEST(DateFormatter, RoundsDownToTheMinute) {
  const TimeZoneGuard zone("UTC");
  const DateFormatter formatter;
  // The minute comes from an integer division, so 59.999 seconds do not carry over into 07:06.
  EXPECT_EQ(formatter.stringFromDate(utc(2024, 6, 3, 7, 5) + seconds(59) + milliseconds(999)),
            "07:05");
  // One nanosecond before the epoch floors to -1 ms, which is day -1 with 86,399,999 ms elapsed,
  // hence 23:59. Rounding toward zero would give 00:00 instead.
  EXPECT_EQ(formatter.stringFromDate(Clock::TimePoint{} - nanoseconds(1)), "23:59");
}

TEST(DateFormatter, OutputDoesNotDependOnUserLocale) {
  const TimeZoneGuard zone("UTC");
  // German, 12-hour English, Arabic and Hindi (native digits), Thai (Buddhist calendar).
  for (const char* locale :
       {"de_DE.UTF-8", "en_US.UTF-8", "ar_EG.UTF-8", "hi_IN.UTF-8", "th_TH.UTF-8", "ja_JP.UTF-8"}) {
    const LocaleEnvGuard environment(locale);
    // Cutting at five characters drops the encoding, so "de_DE.UTF-8" becomes "de_DE".
    const IcuDefaultLocaleGuard icuDefault(std::string(locale).substr(0, 5).c_str());
    DateFormatter formatter;
    EXPECT_EQ(formatter.stringFromDate(utc(2024, 6, 3, 7, 5)), "07:05") << locale;
    EXPECT_EQ(formatter.stringFromDate(utc(2024, 6, 3, 19, 30)), "19:30") << locale;
    const auto parsed = formatter.dateFromString("19:30");
    ASSERT_TRUE(parsed) << locale;
    EXPECT_EQ(parsed->time_since_epoch(), hours(19) + minutes(30)) << locale;
    formatter.setDateFormat("cccc");
    EXPECT_EQ(formatter.stringFromDate(utc(2024, 6, 3, 7, 5)), "Monday") << locale;
  }
}

TEST(DateFormatter, LocaleIdentifierIsHonoured) {
  const TimeZoneGuard zone("UTC");
  DateFormatter formatter;
  formatter.setDateFormat("cccc");
  // Another locale takes the formatter off the computed path, so this name comes from ICU; setting
  // the default locale again returns to the computed one. Each change also drops the format
  // already built, so one formatter can serve both checks.
  formatter.setLocaleIdentifier("de_DE");
  EXPECT_EQ(formatter.stringFromDate(utc(2024, 1, 1, 12, 0)), "Montag");
  formatter.setLocaleIdentifier("en_US_POSIX");
  EXPECT_EQ(formatter.stringFromDate(utc(2024, 1, 1, 12, 0)), "Monday");
}

TEST(DateFormatter, ZoneIsTakenWhenFormatterIsMade) {
  // The optional lets the first guard end before the second begins, while the formatter made under
  // it lives on with its own zone.
  std::optional<TimeZoneGuard> first(std::in_place, "UTC");
  const DateFormatter before;
  first.reset();
  const TimeZoneGuard second("Asia/Tokyo");
  const DateFormatter after;
  EXPECT_EQ(before.stringFromDate(utc(2024, 6, 3, 7, 5)), "07:05");
  // Tokyo is nine hours ahead of UTC, so 07:05 reads 16:05.
  EXPECT_EQ(after.stringFromDate(utc(2024, 6, 3, 7, 5)), "16:05");
}

TEST(DateFormatter, ParsesIntoFirstOfJanuary1970LocalTime) {
  struct Case {
    const char* zone;
    const char* text;
    // The local time minus the zone's offset at the start of 1970: for Kolkata, 07:05 less 5:30 is
    // 01:35.
    Clock::TimePoint::duration sinceEpoch;
  };
  const std::vector<Case> cases = {
      {"UTC", "07:05", hours(7) + minutes(5)},
      {"UTC", "00:00", hours(0)},
      {"UTC", "23:59", hours(23) + minutes(59)},
      {"Europe/Berlin", "07:05", hours(6) + minutes(5)},      // 1970-01-01 was UTC+1 there
      {"America/New_York", "07:05", hours(12) + minutes(5)},  // UTC-5
      {"Asia/Kolkata", "07:05", hours(1) + minutes(35)},      // UTC+5:30
  };
  for (const auto& c : cases) {
    const TimeZoneGuard zone(c.zone);
    const DateFormatter formatter;
    const auto parsed = formatter.dateFromString(c.text);
    ASSERT_TRUE(parsed) << c.zone << " " << c.text;
    EXPECT_EQ(parsed->time_since_epoch(), c.sinceEpoch) << c.zone << " " << c.text;
    EXPECT_EQ(formatter.stringFromDate(*parsed), c.text) << c.zone;
  }
}

TEST(DateFormatter, FormatThenParseRoundTripsTheTimeOfDay) {
  const TimeZoneGuard zone("Europe/Berlin");
  const DateFormatter formatter;
  for (int minute = 0; minute < 24 * 60; minute += 7) {
    // Berlin goes from UTC+1 to UTC+2 at 01:00 UTC on this day, so 00:56 UTC gives "01:56" and the
    // next step, 01:03 UTC, gives "03:03".
    const auto date = utc(2024, 3, 31, 0, 0) + minutes(minute);  // a day with a DST change
    const std::string text = formatter.stringFromDate(date);
    const auto parsed = formatter.dateFromString(text);
    ASSERT_TRUE(parsed) << text;
    // The parsed instant lies on 1970-01-01 and not on the original day, so the texts are compared
    // rather than the instants.
    EXPECT_EQ(formatter.stringFromDate(*parsed), text);
  }
}

TEST(DateFormatter, TextThatDoesNotFitGivesNothing) {
  const TimeZoneGuard zone("UTC");
  const DateFormatter formatter;
  // The texts have missing fields, wrong separators, numbers out of range, leftovers or invalid
  // UTF-8. A match alone is not enough: in "07:05 pm" the pattern ends at index 5 of 8, and the
  // unread rest makes the parse fail.
  for (const char* text :
       {"", " ", "7", "07", "07:", ":05", "ab:cd", "07-05", "07.05", "25:00", "24:01", "07:60",
        "-1:05", "07:05 pm", "07:05 ", "07:05:00", "seven", "\xff\xfe"}) {
    EXPECT_FALSE(formatter.dateFromString(text)) << '"' << text << '"';
  }
}

TEST(DateFormatter, NumberFieldsFollowIcuRules) {
  const TimeZoneGuard zone("UTC");
  const DateFormatter formatter;
  for (const char* text : {"7:05", " 07:05"}) {
    const auto parsed = formatter.dateFromString(text);
    ASSERT_TRUE(parsed) << '"' << text << '"';
    EXPECT_EQ(parsed->time_since_epoch(), hours(7) + minutes(5));
  }
}

TEST(DateFormatter, WeekdayPatternParsesNamesOnly) {
  const TimeZoneGuard zone("UTC");
  DateFormatter formatter;
  formatter.setDateFormat("cccc");
  EXPECT_TRUE(formatter.dateFromString("Monday"));
  EXPECT_FALSE(formatter.dateFromString("Montag"));
  // The name matches its first six letters, but the unread "s" makes the whole text a misfit.
  EXPECT_FALSE(formatter.dateFromString("Mondays"));
}

// The fixed patterns "HH:mm" and "cccc" of the default locale give exactly what ICU's own
// formatter gives, across zones (with half-hour and odd historic offsets), daylight changes and
// dates long before and after 1970 (as far as a time point reaches).
TEST(DateFormatter, FixedPatternsGiveIcuText) {
  const std::vector<const char*> zones = {"UTC",
                                          "Europe/Berlin",
                                          "America/New_York",
                                          "Asia/Kolkata",
                                          "Australia/Lord_Howe",
                                          "Pacific/Chatham",
                                          "Europe/Amsterdam",
                                          "Asia/Kathmandu",
                                          "Pacific/Apia",
                                          "America/St_Johns"};
  // The years 1700 and 2250 lie within the roughly 292 years either side of 1970 that a 64-bit
  // count of nanoseconds can hold. At 10:00 UTC on 2011-12-30 Apia crossed the date line, going
  // from Thursday the 29th straight to Saturday the 31st.
  std::vector<Clock::TimePoint> dates = {Clock::TimePoint{} - nanoseconds(1),
                                         Clock::TimePoint{} - milliseconds(1),
                                         utc(1700, 1, 1, 0, 0),
                                         utc(1800, 3, 1, 5, 0),
                                         utc(1900, 1, 1, 0, 0),
                                         utc(1930, 6, 1, 12, 0),
                                         utc(2011, 12, 30, 10, 0),
                                         utc(2250, 12, 31, 23, 59)};
  // The first series covers almost five days in 17-minute steps, across Europe's change to summer
  // time on 31 March 2024. The second runs hourly for over sixteen days from the day before the
  // epoch, with a growing offset that puts most instants off the whole second.
  for (int step = 0; step < 400; ++step) {
    dates.push_back(utc(2024, 3, 30, 0, 0) + minutes(step * 17) + seconds(step % 61));
    dates.push_back(utc(1969, 12, 31, 0, 0) + hours(step) + milliseconds(step * 997));
  }
  for (const char* zoneName : zones) {
    const TimeZoneGuard zone(zoneName);
    for (const char* pattern : {"HH:mm", "cccc"}) {
      DateFormatter formatter;
      formatter.setDateFormat(pattern);
      UErrorCode status = U_ZERO_ERROR;
      // The reference is a plain ICU format given its zone by name, so it shares neither the
      // computed path nor the zone detection of the class under test.
      icu::SimpleDateFormat reference(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"),
                                      status);
      ASSERT_TRUE(U_SUCCESS(status));
      // The format takes ownership of the zone that createTimeZone allocates, so the test must not
      // delete it.
      reference.adoptTimeZone(icu::TimeZone::createTimeZone(zoneName));
      for (const auto date : dates) {
        const auto ms = floor<milliseconds>(date.time_since_epoch()).count();
        icu::UnicodeString text;
        reference.format(static_cast<UDate>(ms), text);
        std::string expected;
        text.toUTF8String(expected);
        EXPECT_EQ(formatter.stringFromDate(date), expected)
            << zoneName << " " << pattern << " " << ms;
      }
    }
  }
}

// Parsing a text again, by a new formatter or after the zone changed, answers as the first time.
TEST(DateFormatter, ParsingAgainAnswersTheSame) {
  // UTC comes back after Tokyo to show that answers do not cross zones: "09:30" is 09:30 UTC in
  // one and 00:30 UTC in the other. A newly detected zone gets a new generation number, which is
  // part of the cache key.
  for (const char* zoneName : {"UTC", "Asia/Tokyo", "UTC"}) {
    const TimeZoneGuard zone(zoneName);
    // The second round makes a new formatter under the same TZ, so it can be answered from what
    // the first round stored.
    for (int round = 0; round < 2; ++round) {
      const DateFormatter formatter;
      const auto parsed = formatter.dateFromString("09:30");
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->time_since_epoch(),
                std::string(zoneName) == "UTC" ? hours(9) + minutes(30) : hours(0) + minutes(30))
          << zoneName;
      // A refusal is stored too, as an entry without a date, and must stay distinct from a text
      // that was never looked up.
      EXPECT_FALSE(formatter.dateFromString("09:30 "));
    }
  }
}

}  // namespace
