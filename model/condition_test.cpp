/*
 * Pins down how a QuillsortCondition starts out, is written to a property list, is read back,
 * parses its radius and words its label. Most tests build a condition, set fields through setters
 * or by property name, then compare getters, dictionary keys or the label with a table of expected
 * texts. The kind held in `condition` drives the rest: it decides which keys `dictionary` writes
 * and which sentence `label` forms. Default start and end times come from the clock and the local
 * zone, so tests that check them hold both fixed with guards created before any condition.
 */
#include "model/condition.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/kinds.h"
#include "testing/env_guard.h"
#include "testing/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using platform::PlistDictionary;
using platform::PlistValue;

// Every field of a condition, by property name (all are text).
const std::vector<std::string> kFieldNames = {
    "condition", "header",   "stringComparator", "objectComparator", "stringValue", "account",
    "radius",    "location", "latitude",         "longitude",        "startTime",   "endTime",
    "day"};

// 2026-03-02 07:05:30 UTC.
const auto kMorning = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 7h + 5min + 30s;

// Drops the values and keeps the names, so a test can compare which keys were written whatever
// they hold. A missing key and a surplus key both make the sets differ.
std::set<std::string> keysOf(const PlistDictionary& dictionary) {
  std::set<std::string> keys;
  for (const auto& [key, value] : dictionary) keys.insert(key);
  return keys;
}

// Reads a field by name the way keyed callers do. An unknown name records a failure and yields
// empty text, so a loop over many names carries on instead of dereferencing an empty optional. The
// value must hold text, because `std::get` throws for another alternative.
std::string text(const QuillsortCondition& condition, const std::string& name) {
  auto value = condition.valueForKey(name);
  EXPECT_TRUE(value) << name;
  return value ? std::get<std::string>(*value) : "";
}

// One instant is shown in three zones to prove that the default times are local. 07:05:30 UTC is
// 12:35 in Kolkata (five and a half hours ahead) and 02:05 in New York (five hours behind, as
// summer time has not begun on 2 March). The seconds are dropped.
TEST(QuillsortConditionTest, InitGivesEveryDefaultWithTheCurrentLocalTime) {
  struct Case {
    const char* zone;
    const char* time;
  };
  for (const Case& c :
       {Case{"UTC", "07:05"}, Case{"Asia/Kolkata", "12:35"}, Case{"America/New_York", "02:05"}}) {
    SCOPED_TRACE(c.zone);
    // The zone and clock must be in place before the condition is built, since its default times
    // depend on them. Both guards end with each pass, so one zone cannot carry over into the next.
    testing_support::TimeZoneGuard zone(c.zone);
    testing_support::ManualClockGuard clock(kMorning);
    QuillsortCondition condition;
    EXPECT_EQ(condition.condition(), "Subject");
    EXPECT_EQ(condition.header(), "");
    EXPECT_EQ(condition.stringComparator(), "equals");
    EXPECT_EQ(condition.objectComparator(), "equals");
    EXPECT_EQ(condition.stringValue(), "");
    EXPECT_EQ(condition.account(), "");
    // The radius is kept as text, and its default is the same number that `radiusMeters` falls
    // back to for a zero or unreadable radius.
    EXPECT_EQ(condition.radius(), "3000");
    EXPECT_EQ(condition.location(), "");
    EXPECT_EQ(condition.latitude(), "");
    EXPECT_EQ(condition.longitude(), "");
    EXPECT_EQ(condition.startTime(), c.time);
    EXPECT_EQ(condition.endTime(), c.time);
    EXPECT_EQ(condition.day(), "Monday");
  }
}

TEST(QuillsortConditionTest, DictionaryHoldsTheKeysOfItsKind) {
  // Within this test `text` is this key set and hides the helper function of the same name.
  const std::set<std::string> text = {"condition", "stringComparator", "stringValue"};
  struct Case {
    const char* kind;
    std::set<std::string> keys;
  };
  // Matching of kinds is exact and case-sensitive: "Day" writes `objectComparator` and `day`,
  // while "day" falls through to the text keys. An empty kind takes that same fallback, so a
  // dictionary is still produced.
  const Case cases[] = {
      {"Sender", text},
      {"Recipient", text},
      {"Subject", text},
      {"Header", {"condition", "stringComparator", "stringValue", "header"}},
      {"Account", {"condition", "objectComparator", "account"}},
      {"Day", {"condition", "objectComparator", "day"}},
      {"Has been read", {"condition"}},
      {"Has not been read", {"condition"}},
      {"Time is between", {"condition", "startTime", "endTime"}},
      {"Time is not between", {"condition", "startTime", "endTime"}},
      {"Location is within", {"condition", "radius", "location", "latitude", "longitude"}},
      {"Location is not within", {"condition", "radius", "location", "latitude", "longitude"}},
      // Unknown kinds (and kinds in another case) are written like text conditions.
      {"Colour of the moon", text},
      {"subject", text},
      {"day", text},
      {"", text},
  };
  for (const Case& c : cases) {
    QuillsortCondition condition;
    // Only the kind is set, so the other fields hold their defaults. Empty values must still be
    // written: the "Header" row expects a `header` key although its default is empty text.
    condition.setCondition(c.kind);
    auto dictionary = condition.dictionary();
    ASSERT_TRUE(dictionary) << c.kind;
    EXPECT_EQ(keysOf(*dictionary), c.keys) << c.kind;
    // Numeric-looking fields such as `radius` and `latitude` must be stored as strings too,
    // because a value of another type would be read back as the default.
    for (const auto& [key, value] : *dictionary) {
      EXPECT_EQ(value.type(), PlistValue::Type::String) << c.kind << " " << key;
    }
  }
}

// Every kind the model knows, plus one it does not: giving a record's dictionary to another
// record copies the keys the kind writes and resets every other field to its default.
TEST(QuillsortConditionTest, RoundTripKeepsTheKindsKeysAndResetsTheRest) {
  testing_support::TimeZoneGuard zone("UTC");
  testing_support::ManualClockGuard clock(kMorning);
  // Starts with a kind absent from the table, then appends those of each row, so a kind added to
  // the table is covered here without editing the test.
  std::vector<std::string_view> kinds = {"Unheard of"};
  for (const auto& row : stored::kConditionKindKeys)
    kinds.insert(kinds.end(), row.kinds.begin(), row.kinds.end());

  for (auto kind : kinds) {
    SCOPED_TRACE(kind);
    QuillsortCondition original;
    // Each field gets its own marker, such as "x-radius", so a field that is swapped with another
    // or falls back to its default is noticed.
    for (const auto& name : kFieldNames) ASSERT_TRUE(original.setValueForKey(name, "x-" + name));
    // The kind has to be set after the loop, which has just stored "x-condition" in it.
    original.setCondition(std::string(kind));
    auto written = original.dictionary();
    ASSERT_TRUE(written);

    clock.clock().set(kMorning + 2h);  // The save happens later: defaults take the new time.
    QuillsortCondition copy;
    // A start time that must not survive. For "Subject" it becomes the default 09:05, and for
    // "Time is between" it becomes "x-startTime" from the dictionary.
    copy.setStartTime("stale");
    copy.updateWithDictionary(&*written);
    // Built while the clock still shows the later time, so its default times match those the
    // update has just filled in.
    const QuillsortCondition defaults;
    for (const auto& name : kFieldNames) {
      if (written->contains(name)) {
        EXPECT_EQ(text(copy, name), text(original, name)) << name;
      } else {
        // With "Subject", for example, `header` is not among the written keys, so the copy must
        // hold the empty default and not "x-header".
        EXPECT_EQ(text(copy, name), text(defaults, name)) << name;
      }
    }
    // Writing the copy again must give an equal dictionary, so repeated saving and loading does
    // not alter what is stored.
    EXPECT_EQ(copy.dictionary(), written);
    // Puts the clock back so that each kind starts from 07:05 and sees the same two-hour step.
    clock.clock().set(kMorning);
  }
}

TEST(QuillsortConditionTest, ChangingFromLocationToSubjectDropsThePlaceAndTakesNewTimes) {
  testing_support::TimeZoneGuard zone("UTC");
  testing_support::ManualClockGuard clock(kMorning);
  QuillsortCondition condition;
  condition.setCondition("Location is within");
  condition.setRadius("500");
  condition.setLocation("Sydney");
  condition.setLatitude("-33.8688");
  condition.setLongitude("151.2093");
  condition.setCondition("Subject");
  // The clock moves after the condition took its 07:05 defaults, so an expected 10:05 can only
  // come from defaults worked out again during the update.
  clock.clock().set(kMorning + 3h);
  auto saved = condition.dictionary();
  // Feeding a condition its own dictionary is what discards the leftovers. The "Subject"
  // dictionary holds just `condition`, `stringComparator` and `stringValue`, and the other fields
  // return to their defaults.
  condition.updateWithDictionary(&*saved);
  EXPECT_EQ(condition.radius(), "3000");
  EXPECT_EQ(condition.location(), "");
  EXPECT_EQ(condition.latitude(), "");
  EXPECT_EQ(condition.longitude(), "");
  EXPECT_EQ(condition.startTime(), "10:05");
  EXPECT_EQ(condition.endTime(), "10:05");
}

TEST(QuillsortConditionTest, ValuesOfTheWrongTypeReadAsDefaults) {
  testing_support::TimeZoneGuard zone("UTC");
  testing_support::ManualClockGuard clock(kMorning);
  // One value of each non-text type used here. The array and the dictionary contain "Sender"
  // inside them, which must not be dug out and taken as the kind.
  const PlistValue wrong[] = {PlistValue(7),
                              PlistValue(true),
                              PlistValue(2.5),
                              PlistValue(platform::PlistArray{PlistValue("Sender")}),
                              PlistValue(PlistDictionary{{"condition", PlistValue("Sender")}}),
                              PlistValue(platform::PlistData{0x53}),
                              PlistValue(platform::PlistDate{1.0})};
  const QuillsortCondition defaults;
  for (const auto& value : wrong) {
    PlistDictionary dictionary;
    // The kind gets the wrong type as well, so it too must read as its default, "Subject".
    for (const auto& name : kFieldNames) dictionary.emplace(name, value);
    QuillsortCondition condition;
    condition.updateWithDictionary(&dictionary);
    for (const auto& name : kFieldNames) {
      EXPECT_EQ(text(condition, name), text(defaults, name))
          << name << " of type " << static_cast<int>(value.type());
    }
  }
}

TEST(QuillsortConditionTest, UnknownKeysAreDroppedAndNullReadsAsDefaults) {
  testing_support::TimeZoneGuard zone("UTC");
  testing_support::ManualClockGuard clock(kMorning);
  // Mixes a key the kind writes, a key no field has, and a real field that the "Day" kind does not
  // write, because reading and writing treat these differently.
  PlistDictionary dictionary{{"condition", PlistValue("Day")},
                             {"day", PlistValue("Friday")},
                             {"colourOfSky", PlistValue("blue")},
                             {"header", PlistValue("X-Not-Written")}};
  QuillsortCondition condition;
  condition.updateWithDictionary(&dictionary);
  EXPECT_EQ(condition.day(), "Friday");
  EXPECT_EQ(condition.header(), "X-Not-Written");  // Read, but the kind does not write it.
  // Reading accepts a known field whatever the kind is, but writing filters by kind. `header` is
  // therefore held in memory yet lost at the next save, and `colourOfSky` is not kept at all.
  EXPECT_EQ(keysOf(*condition.dictionary()),
            (std::set<std::string>{"condition", "objectComparator", "day"}));

  // Null acts like an empty dictionary and does not leave the condition as it was: "Friday" and
  // "X-Not-Written" from the earlier update must both be gone.
  condition.updateWithDictionary(nullptr);
  EXPECT_EQ(condition.condition(), "Subject");
  EXPECT_EQ(condition.day(), "Monday");
  EXPECT_EQ(condition.header(), "");
}

TEST(QuillsortConditionTest, RadiusMetersIsTheLeadingIntegerWithZeroMeaning3000) {
  struct Case {
    const char* radius;
    int meters;
  };
  // Reading skips white space, takes an optional sign and stops at the first character that is not
  // a digit: "  250m" gives 250 and "1500.7" gives 1500. A result of zero, from "000" or from
  // "near", becomes 3000, while a negative such as -5 is kept. Overflow stops at either end of the
  // int range. The smallest int is written as a subtraction because 2147483648 does not fit in an
  // int.
  const Case cases[] = {
      {"500", 500},
      {"1500.7", 1500},
      {"-5", -5},
      {"+42", 42},
      {"  250m", 250},
      {"\t\n 12", 12},
      {"0", 3000},
      {"-0", 3000},
      {"000", 3000},
      {"", 3000},
      {"near", 3000},
      {"-", 3000},
      {"m500", 3000},
      {"1 000", 1},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},  // Stops at the largest int, never wraps.
      {"99999999999999999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    QuillsortCondition condition;
    condition.setRadius(c.radius);
    // The quotes in the failure text make the empty and white-space cases visible.
    EXPECT_EQ(condition.radiusMeters(), c.meters) << '"' << c.radius << '"';
  }
}

TEST(QuillsortConditionTest, KeyedAccessReachesEveryFieldAsText) {
  QuillsortCondition condition;
  for (const auto& name : kFieldNames) {
    // Writes by name and then checks with the typed getters. As every value contains its field's
    // name, a name wired to the wrong field shows up at once.
    ASSERT_TRUE(condition.setValueForKey(name, "value of " + name)) << name;
  }
  EXPECT_EQ(condition.condition(), "value of condition");
  EXPECT_EQ(condition.header(), "value of header");
  EXPECT_EQ(condition.stringComparator(), "value of stringComparator");
  EXPECT_EQ(condition.objectComparator(), "value of objectComparator");
  EXPECT_EQ(condition.stringValue(), "value of stringValue");
  EXPECT_EQ(condition.account(), "value of account");
  EXPECT_EQ(condition.radius(), "value of radius");
  EXPECT_EQ(condition.location(), "value of location");
  EXPECT_EQ(condition.latitude(), "value of latitude");
  EXPECT_EQ(condition.longitude(), "value of longitude");
  EXPECT_EQ(condition.startTime(), "value of startTime");
  EXPECT_EQ(condition.endTime(), "value of endTime");
  EXPECT_EQ(condition.day(), "value of day");
  for (const auto& name : kFieldNames) EXPECT_EQ(text(condition, name), "value of " + name);

  // A boolean for a text field, or a name that is no field, changes nothing.
  EXPECT_FALSE(condition.setValueForKey("day", true));
  EXPECT_EQ(condition.day(), "value of day");
  // Names are case-sensitive, and computed results such as `label` and `radiusMeters` can be
  // neither read nor written by name.
  for (const char* name : {"label", "radiusMeters", "Day", "enabled", ""}) {
    EXPECT_FALSE(condition.setValueForKey(name, "x")) << name;
    EXPECT_FALSE(condition.valueForKey(name)) << name;
  }
}

TEST(QuillsortConditionTest, LabelsReadAsShortSentences) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* label;
  };
  // Coordinates are rounded to three decimals, so 51.50135 reads 51.501 and -0.1419 reads -0.142,
  // and they appear only when `location` is empty. The radius goes through the same fallback as
  // `radiusMeters`, so "0" is shown as 3000m. Read-state kinds ignore the comparator and value,
  // but only in their exact spelling: "has been read" takes the general form and ends in a blank
  // when the value is empty.
  const Case cases[] = {
      {{{"condition", "Time is between"}, {"startTime", "09:00"}, {"endTime", "17:30"}},
       "Between 09:00 and 17:30"},
      {{{"condition", "Time is not between"}, {"startTime", "22:00"}, {"endTime", "06:00"}},
       "Outside 22:00 and 06:00"},
      {{{"condition", "Location is not within"},
        {"radius", "0"},
        {"latitude", "51.50135"},
        {"longitude", "-0.1419"}},
       "Outside 3000m of 51.501, -0.142"},
      {{{"condition", "Location is within"},
        {"radius", "500"},
        {"latitude", "-33.8688"},
        {"longitude", "151.2093"}},
       "Within 500m of -33.869, 151.209"},
      {{{"condition", "Location is within"},
        {"radius", "500"},
        {"location", "Sydney"},
        {"latitude", "-33.8688"},
        {"longitude", "151.2093"}},
       "Within 500m of Sydney"},
      // Coordinates that are not numbers read as 0; a radius without digits as 3000.
      {{{"condition", "Location is within"},
        {"radius", "far"},
        {"latitude", "north"},
        {"longitude", ""}},
       "Within 3000m of 0.000, 0.000"},
      {{{"condition", "Location is within"}, {"latitude", " 12.5xyz"}, {"longitude", "+1e1"}},
       "Within 3000m of 12.500, 10.000"},
      {{{"condition", "Day"}, {"objectComparator", "does not equal"}, {"day", "Saturday"}},
       "Day does not equal Saturday"},
      {{{"condition", "Header"},
        {"header", "X-Priority"},
        {"stringComparator", "equals"},
        {"stringValue", "1"}},
       "X-Priority header equals 1"},
      {{{"condition", "Sender"}, {"stringComparator", "contains"}, {"stringValue", "news"}},
       "Sender contains news"},
      {{{"condition", "Subject"}, {"stringComparator", "begins with"}, {"stringValue", "[ci]"}},
       "Subject begins with [ci]"},
      {{{"condition", "Has been read"}, {"stringValue", "ignored"}}, "Has been read"},
      {{{"condition", "Has not been read"}}, "Has not been read"},
      {{{"condition", "Mood"}, {"stringComparator", "ends with"}, {"stringValue", "happy"}},
       "Mood ends with happy"},
      {{{"condition", "has been read"}, {"stringComparator", "equals"}, {"stringValue", ""}},
       "has been read equals "},
  };
  for (const Case& c : cases) {
    QuillsortCondition condition;
    // Starts from a fresh condition, so fields a row leaves out keep their defaults, such as the
    // 3000 radius. The assertion stops the test if a row misspells a field name.
    for (const auto& [name, value] : c.fields) ASSERT_TRUE(condition.setValueForKey(name, value));
    EXPECT_EQ(condition.label(), c.label);
  }
}

}  // namespace
