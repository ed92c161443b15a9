/*
 * Checks how rule conditions are evaluated, from the text comparisons and address extraction up to
 * whole rules run against messages of a fake mail library. Most tests walk a table of rows: a
 * row's condition is wrapped in a one-condition rule by `holds`, evaluated, and the answer
 * compared with the expected one. Clock, time zone, location service and the locator's sleeper are
 * process-wide settings, so they are replaced through guards or the location fixture and put back
 * when a test ends. Those replacements must be in place before a condition is evaluated, because
 * evaluation reads the clock and the position at that moment.
 */
#include "mail/conditions.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/condition_comparator.h"
#include "model/location.h"
#include "platform/exception.h"
#include "testing/env_guard.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/main_loop_thread.h"
#include "testing/manual_clock.h"
#include "testing/rule_builders.h"
#include "testing/scripted_location.h"

namespace {

using namespace std::chrono;
using testing_support::FakeMailLibrary;
using testing_support::Generation;
using testing_support::headerCondition;
using testing_support::MessageSpec;
using testing_support::textCondition;

using Strings = std::vector<std::string>;

// 2026-12-16 is a Wednesday.
constexpr sys_days kWednesday{year{2026} / December / 16};

// Counts from midnight UTC of `day`, so the hour equals the local hour a condition sees only while
// the time zone is UTC. The day and time tests pin the zone for that reason.
system_clock::time_point at(sys_days day, int hour, int minute) {
  return day + hours(hour) + minutes(minute);
}

// With a single condition, any-mode and all-mode give the same answer, so the rule's match text
// does not matter here. The temporary rule lives until the end of the return expression, which
// covers the whole evaluation. Exceptions pass through to the caller.
bool holds(const testing_support::ConditionPtr& condition, const mailhost::Message& message,
           bool forDisplay = false) {
  return ruleMatchesMessage(*testing_support::ruleWith("r", {condition}, {}), message, forDisplay);
}

// Calls the comparisons directly, without the lower-casing that rule evaluation does first, so the
// rows are already in lower case. An empty condition text is contained in nothing, not even in an
// empty value, and the negated comparators are then true; only "equals" treats two empty texts as
// a match.
TEST(QuillsortConditionComparator, ComparesPlainTextWithEmptyTextMatchingNothing) {
  struct Case {
    // `value` is the message side and `text` the condition side, in the order the comparison takes
    // them. The Day comparisons search the other way round from "contains": the value "wednesday"
    // is looked for inside the comma-separated text.
    const char* comparator;
    const char* value;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"equals", "invoice", "invoice", true},
      {"equals", "invoice", "invoic", false},
      {"equals", "", "", true},
      {"does not equal", "invoice", "bill", true},
      {"does not equal", "invoice", "invoice", false},
      {"contains", "your invoice 7", "invoice", true},
      {"contains", "your bill", "invoice", false},
      {"contains", "anything", "", false},
      {"contains", "", "", false},
      {"does not contain", "anything", "", true},
      {"does not contain", "your invoice", "invoice", false},
      {"begins with", "invoice 7", "invoice", true},
      {"begins with", "an invoice", "invoice", false},
      {"begins with", "anything", "", false},
      {"does not begin with", "anything", "", true},
      {"ends with", "your invoice", "invoice", true},
      {"ends with", "invoice 7", "invoice", false},
      {"ends with", "anything", "", false},
      {"does not end with", "invoice 7", "invoice", true},
      // Day lists: the stored list holds today's name.
      {"Day equals", "wednesday", "monday,tuesday,wednesday,thursday,friday", true},
      {"Day equals", "sunday", "monday,tuesday,wednesday,thursday,friday", false},
      {"Day does not equal", "monday", "saturday,sunday", true},
      {"Day does not equal", "sunday", "saturday,sunday", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.comparator << " " << c.value << " / " << c.text);
    // Takes the same two steps from stored text to function: "Day equals" becomes
    // "compare_Day_equals:withObject:", and that name is then looked up.
    const auto selector = QuillsortConditionComparator::selectorForComparator(c.comparator);
    const auto compare = QuillsortConditionComparator::comparisonNamed(selector);
    // Must be an ASSERT, since the next line calls through `compare`. A failed lookup ends the
    // whole test, leaving the later rows unchecked.
    ASSERT_NE(compare, nullptr) << selector;
    EXPECT_EQ(compare(c.value, c.text), c.expected);
  }
}

// Underscores already in the comparator are kept, so "Day_does not equal" and "Day_does_not_equal"
// would give the same selector.
TEST(QuillsortConditionComparator, SelectorTextsReplaceEveryBlank) {
  EXPECT_EQ(QuillsortConditionComparator::selectorForComparator("does not contain"),
            "compare_does_not_contain:withObject:");
  EXPECT_EQ(QuillsortConditionComparator::selectorForComparator("Day_does not equal"),
            "compare_Day_does_not_equal:withObject:");
  // Lookup is by exact name: an unknown comparison, or a known one in other letter case such as
  // "Equals", gives null. Rule evaluation reports such a comparator by raising an exception.
  EXPECT_EQ(QuillsortConditionComparator::comparisonNamed("compare_is like:withObject:"), nullptr);
  EXPECT_EQ(QuillsortConditionComparator::comparisonNamed("compare_Equals:withObject:"), nullptr);
}

TEST(EmailAddresses, AppendsTheBareAddressOfEachEntryPresentOnEntry) {
  // Without a compiled pattern nothing is ever appended, so the rows that expect an address would
  // all fail for one and the same reason. Stopping here shows that reason directly.
  ASSERT_TRUE(compileEmailAddressRegex());
  struct Case {
    Strings list;
    Strings expected;
  };
  // The address must close the text and hold no angle bracket: in "<a<b>" the match can only start
  // at the second "<" and gives "b", while "x <a>b>" has no match. A line break counts as an
  // ordinary character. In the row with a NUL, the length 16 is 11 characters up to the first ">",
  // the NUL, the 3 of "<b>" and the literal's own terminator, so the kept element shows that its
  // bytes stay untouched.
  const Case cases[] = {
      {{"Ann <ann@x.org>"}, {"Ann <ann@x.org>", "ann@x.org"}},
      {{"ann@x.org", "Ann"}, {"ann@x.org", "Ann"}},
      {{"<a@x.org> and more"}, {"<a@x.org> and more"}},
      {{"Old <a@x.org> New <b@x.org>"}, {"Old <a@x.org> New <b@x.org>", "b@x.org"}},
      {{"Ann <ann@x.org>", "Bob <bob@y.org>"},
       {"Ann <ann@x.org>", "Bob <bob@y.org>", "ann@x.org", "bob@y.org"}},
      {{"<>"}, {"<>"}},
      {{"x <a>b>"}, {"x <a>b>"}},
      {{"<a<b>"}, {"<a<b>", "b"}},
      {{"<a\nb>"}, {"<a\nb>", "a\nb"}},
      {{"Grégoire <g@exemple.fr>", "<é>"}, {"Grégoire <g@exemple.fr>", "<é>", "g@exemple.fr", "é"}},
      // The pattern reads the text up to its first NUL.
      {{std::string("A <a@x.org>\0<b>", 16)}, {std::string("A <a@x.org>\0<b>", 16), "a@x.org"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The function appends to the list it is given, so it gets a copy and the row stays constant.
    // New addresses go after all the original entries, not next to the entry they came from.
    auto list = c.list;
    addEmailAddresses(list);
    EXPECT_EQ(list, c.expected);
  }
}

TEST(MessageTexts, SendersAndRecipientsOfBothGenerations) {
  FakeMailLibrary library(Generation::Newer);
  library.addAccount("imap://a");
  const auto newer = library.addMessage({.senders = {"Ann <ann@x.org>"},
                                         .to = {"Team <team@x.org>", "bob@x.org"},
                                         .cc = {"Carl <carl@x.org>"}});
  // "Ann" is the display text, which the fake supplies although the spec gives only `senders`. No
  // bare address appears because extracting those is the separate step done by addEmailAddresses.
  EXPECT_EQ(sendersOfMessage(*newer), (Strings{"Ann <ann@x.org>", "Ann"}));
  EXPECT_EQ(recipientsOfMessage(*newer),
            (Strings{"Team <team@x.org>", "bob@x.org", "Carl <carl@x.org>"}));

  const auto older = library.addMessage({.senders = {"Ann <ann@x.org>"},
                                         .to = {"Team <team@x.org>", "bob@x.org"},
                                         .generation = Generation::Older});
  EXPECT_EQ(sendersOfMessage(*older), (Strings{"Ann <ann@x.org>", "Ann"}));
  // The older generation's To is one text, and an empty Cc text adds nothing.
  EXPECT_EQ(recipientsOfMessage(*older), (Strings{"Team <team@x.org>, bob@x.org"}));
}

TEST(TextConditions, ReadTheirFieldAndIgnoreCase) {
  FakeMailLibrary library;
  const auto work = library.addAccount("imap://Work");
  struct Case {
    const char* name;
    testing_support::ConditionPtr condition;
    MessageSpec message;
    bool expected;
  };
  const Case cases[] = {
      {"subject equals ignores case",
       textCondition("Subject", "equals", "INVOICE"),
       {.subject = "Invoice"},
       true},
      {"subject of other letters",
       textCondition("Subject", "equals", "ÉCOLE"),
       {.subject = "école"},
       true},
      {"empty text: contains is false",
       textCondition("Subject", "contains", ""),
       {.subject = "Hello"},
       false},
      {"empty text: does not contain is true",
       textCondition("Subject", "does not contain", ""),
       {.subject = "Hello"},
       true},
      {"empty text: equals an empty subject",
       textCondition("Subject", "equals", ""),
       {.subject = ""},
       true},
      {"empty text: equals no other subject",
       textCondition("Subject", "equals", ""),
       {.subject = "Hello"},
       false},
      {"sender equals the bare address",
       textCondition("Sender", "equals", "ANN@x.org"),
       {.senders = {"Ann <ann@x.org>"}},
       true},
      {"sender does not equal: another sender text differs",
       textCondition("Sender", "does not equal", "ann@x.org"),
       {.senders = {"Ann <ann@x.org>"}},
       true},
      {"sender display text",
       textCondition("Sender", "equals", "ann"),
       {.senders = {"Ann <ann@x.org>"}},
       true},
      {"sender of no text given",
       textCondition("Sender", "contains", "bob"),
       {.senders = {"Ann <ann@x.org>"}},
       false},
      {"recipient in Cc",
       textCondition("Recipient", "contains", "boss"),
       {.to = {"team@x.org"}, .cc = {"Big Chief <chief@x.org>", "boss@x.org"}},
       true},
      {"recipient bare address from To",
       textCondition("Recipient", "begins with", "team@"),
       {.to = {"The Team <team@x.org>"}},
       true},
      {"recipient nowhere",
       textCondition("Recipient", "contains", "boss"),
       {.to = {"team@x.org"}, .cc = {"carl@x.org"}},
       false},
      {"header value",
       headerCondition("X-Priority", "equals", "1 (highest)"),
       {.headers = {{"x-priority", "1 (Highest)"}}},
       true},
      {"header: any of several values",
       headerCondition("Received", "contains", "relay"),
       {.headers = {{"Received", "from a"}, {"Received", "from relay.x.org"}}},
       true},
      {"header the message lacks",
       headerCondition("X-Priority", "does not contain", "1"),
       {.headers = {{"Subject", "Hi"}}},
       false},
      {"headers unavailable",
       headerCondition("X-Priority", "does not contain", "1"),
       {.headersUnavailable = true},
       false},
      {"account equals",
       textCondition("Account", "equals", "IMAP://work"),
       {.account = work},
       true},
      {"account does not equal",
       textCondition("Account", "does not equal", "imap://home"),
       {.account = work},
       true},
      {"unknown kind", textCondition("Colour", "contains", ""), {.subject = "Hello"}, false},
      {"has been read",
       testing_support::conditionOf("Has been read"),
       {.flags = mailhost::message_flags::kRead},
       true},
      {"has been read, flagged only",
       testing_support::conditionOf("Has been read"),
       {.flags = mailhost::message_flags::kFlagged},
       false},
      {"has not been read",
       testing_support::conditionOf("Has not been read"),
       {.flags = mailhost::message_flags::kFlagged},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = library.addMessage(c.message);
    EXPECT_EQ(holds(c.condition, *message), c.expected);
  }
}

// A value that is missing differs from one that is empty: an empty subject is compared normally,
// an absent one raises.
TEST(TextConditions, MissingValuesAndUnknownComparatorsFailTheRule) {
  FakeMailLibrary library;
  library.addAccount("imap://a");
  struct Case {
    const char* name;
    testing_support::ConditionPtr condition;
    MessageSpec message;
  };
  const Case cases[] = {
      {"no subject", textCondition("Subject", "contains", "x"), {}},
      {"no display text",
       textCondition("Sender", "contains", "x"),
       {.senders = {"a@x.org"}, .noSenderAddressComment = true}},
      {"no To text on the older generation",
       textCondition("Recipient", "contains", "x"),
       {.generation = Generation::Older}},
      {"unknown comparator", textCondition("Subject", "is like", "x"), {.subject = "Hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = library.addMessage(c.message);
    // A try block instead of a throw assertion lets the exception's name be checked and the
    // remaining rows run.
    try {
      (void)holds(c.condition, *message);
      // Reached only when the evaluation returned normally, whatever its answer.
      ADD_FAILURE() << "no failure raised";
    } catch (const platform::Exception& failure) {
      EXPECT_EQ(failure.name(), "NSInvalidArgumentException");
    }
  }
}

// The comparator matters only once there is a value to compare. The absent header yields none, so
// "is like", which raises for a present subject, is never applied here and the condition simply
// does not hold.
TEST(TextConditions, UnknownComparatorWithNothingToCompareIsFalse) {
  FakeMailLibrary library;
  library.addAccount("imap://a");
  const auto message = library.addMessage({.subject = "Hello"});
  EXPECT_FALSE(holds(headerCondition("X-Absent", "is like", "x"), *message));
}

TEST(DayConditions, CompareTodaysNameWithTheStoredDayOrRange) {
  // Today's name comes from the local date, so the machine's own zone could shift it by a day.
  testing_support::TimeZoneGuard zone("UTC");
  testing_support::ManualClockGuard clock(at(kWednesday, 12, 0));
  FakeMailLibrary library;
  library.addAccount("imap://a");
  const auto message = library.addMessage({.subject = "Hello"});
  struct Case {
    // Offset from Wednesday 16 December: 2 is Friday, 3 Saturday, 4 Sunday and 5 the following
    // Monday.
    int daysAfterWednesday;
    const char* comparator;
    const char* day;
    bool expected;
  };
  // With a range, "equals" means that today lies in it and "does not equal" that it lies outside:
  // offset 0 is Wednesday, within "Mon - Fri", while offset 4 is Sunday and is not.
  const Case cases[] = {
      {0, "equals", "Mon - Fri", true},         {4, "equals", "Mon - Fri", false},
      {5, "does not equal", "Sat - Sun", true}, {4, "does not equal", "Sat - Sun", false},
      {3, "equals", "Sat - Sun", true},         {2, "equals", "Friday", true},
      {2, "equals", "Thursday", false},         {0, "does not equal", "Monday", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.daysAfterWednesday << " " << c.comparator << " " << c.day);
    // Set from the fixed Wednesday and not from the previous row, so rows can be added or
    // reordered freely.
    clock.clock().set(at(kWednesday + days(c.daysAfterWednesday), 12, 0));
    EXPECT_EQ(holds(textCondition("Day", c.comparator, c.day), *message), c.expected);
  }
}

// "Time is not between" is the plain opposite of "Time is between", so it is true at the bounds
// and for an empty window as well.
TEST(TimeConditions, WindowBoundsAreExclusiveAndMayCrossMidnight) {
  testing_support::TimeZoneGuard zone("UTC");
  testing_support::ManualClockGuard clock(at(kWednesday, 0, 0));
  FakeMailLibrary library;
  library.addAccount("imap://a");
  const auto message = library.addMessage({.subject = "Hello"});
  struct Case {
    const char* kind;
    const char* start;
    const char* end;
    int hour;
    int minute;
    bool expected;
  };
  // When the start is later than the end, the window runs over midnight: 22:00 to 06:00 takes in
  // 23:30 and 01:00 but not 12:00. Equal start and end give an empty window, not a full day, as
  // 20:00 with 08:00 to 08:00 shows. The "9 am" row is tested at 12:00, which would lie inside the
  // window if that text were understood as 09:00.
  const Case cases[] = {
      {"Time is between", "09:00", "17:00", 9, 0, false},
      {"Time is between", "09:00", "17:00", 9, 1, true},
      {"Time is between", "09:00", "17:00", 16, 59, true},
      {"Time is between", "09:00", "17:00", 17, 0, false},
      {"Time is between", "22:00", "06:00", 23, 30, true},
      {"Time is between", "22:00", "06:00", 1, 0, true},
      {"Time is between", "22:00", "06:00", 12, 0, false},
      {"Time is between", "22:00", "06:00", 22, 0, false},
      {"Time is between", "22:00", "06:00", 6, 0, false},
      {"Time is not between", "22:00", "06:00", 12, 0, true},
      {"Time is not between", "22:00", "06:00", 23, 30, false},
      {"Time is between", "08:00", "08:00", 8, 0, false},
      {"Time is between", "08:00", "08:00", 20, 0, false},
      // A stored time that is not "HH:mm" gives an empty window.
      {"Time is between", "9 am", "17:00", 12, 0, false},
      {"Time is not between", "09:00", "", 12, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.start << "-" << c.end << " at " << c.hour
                                    << ":" << c.minute);
    // Seconds are dropped: 09:00:59 is still the start minute.
    clock.clock().set(at(kWednesday, c.hour, c.minute) + seconds(59));
    EXPECT_EQ(holds(testing_support::timeCondition(c.kind, c.start, c.end), *message), c.expected);
  }
}

TEST(RuleMatching, AnyAndAllModesStopAtTheDecidingCondition) {
  FakeMailLibrary library;
  library.addAccount("imap://a");
  // The subject makes `yes` hold and `no` fail, and this sender makes the Sender condition hold
  // whenever it is reached.
  const auto message = library.addMessage({.subject = "Invoice", .senders = {"ann@x.org"}});
  const auto yes = [] { return textCondition("Subject", "contains", "invoice"); };
  const auto no = [] { return textCondition("Subject", "contains", "receipt"); };
  // The deciding condition is followed by a Sender test; whether the sender was read shows
  // whether evaluation went on.
  const auto sender = [] { return textCondition("Sender", "contains", "ann"); };
  struct Case {
    const char* name;
    std::vector<testing_support::ConditionPtr> conditions;
    const char* match;
    bool expected;
    // Expected to be true only if evaluation got as far as the Sender condition; a row without one
    // always has false here.
    bool senderRead;
  };
  // In the last row both modes would answer true, since both conditions hold. Only the unread
  // sender proves that "all conditions" in lower case was taken as any-mode, which stops after the
  // first.
  const Case cases[] = {
      {"no conditions, any", {}, "Any condition", true, false},
      {"no conditions, all", {}, "All conditions", true, false},
      {"any: first true decides", {yes(), sender()}, "Any condition", true, false},
      {"any: all false", {no(), no()}, "Any condition", false, false},
      {"any: a later one holds", {no(), sender()}, "Any condition", true, true},
      {"all: first false decides", {no(), sender()}, "All conditions", false, false},
      {"all: every one holds", {yes(), sender()}, "All conditions", true, true},
      {"other match text means any", {yes(), sender()}, "all conditions", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Call counts add up over the rows. The "a later one holds" row reads the senders, and without
    // clearing, the next row would see that count and fail.
    library.clearCalls();
    const auto rule = testing_support::ruleWith("r", c.conditions, {}, c.match);
    EXPECT_EQ(ruleMatchesMessage(*rule, *message, false), c.expected);
    EXPECT_EQ(library.callCount("senders") > 0, c.senderRead);
  }
}

// Given a device whose position follows a script, on a clock that the locator's waits move
// instead of sleeping, and a library with one message.
class LocationConditionTest : public ::testing::Test {
 protected:
  // Location conditions wait for a position by calling the sleeper. Here a wait only moves the
  // manual clock, so the time-out of several seconds passes without real delay.
  LocationConditionTest()
      : m_time(at(kWednesday, 12, 0)),
        m_previousSleeper(QuillsortSynchronousUserLocator::setSleeper(
            [this](milliseconds duration) { m_time.clock().advance(duration); })),
        m_script(std::make_shared<testing_support::ScriptedLocationProvider>()) {
    m_library.addAccount("imap://a");
    m_message = m_library.addMessage({.subject = "Hello"});
  }
  // The installed sleeper captures `this` and uses `m_time`. Restoring the previous one in the
  // destructor body takes it out of use before any member is destroyed.
  ~LocationConditionTest() override {
    QuillsortSynchronousUserLocator::setSleeper(std::move(m_previousSleeper));
  }

  // Takes the coordinates as text because that is how a condition stores them, which also lets a
  // test pass text that is no number. The radius is fixed at 3000 metres.
  static testing_support::ConditionPtr near(const char* kind, const char* latitude,
                                            const char* longitude) {
    auto condition = testing_support::conditionOf(kind);
    condition->setLatitude(latitude);
    condition->setLongitude(longitude);
    condition->setRadius("3000");
    return condition;
  }

  // Members are initialised in this order, whatever the constructor's list says. The loop thread
  // comes first, as a location condition needs a main thread that is free while the test's thread
  // blocks, and `m_time` must exist before the sleeper that advances it is installed.
  testing_support::MainLoopThread m_loop;
  testing_support::ManualClockGuard m_time;
  QuillsortSynchronousUserLocator::Sleeper m_previousSleeper;
  std::shared_ptr<testing_support::ScriptedLocationProvider> m_script;
  FakeMailLibrary m_library;
  std::shared_ptr<testing_support::FakeMessage> m_message;
};

TEST_F(LocationConditionTest, ComparesTheDevicesPositionWithTheCircle) {
  namespace status = platform::authorization_status;
  // About 5.5 km north of the centre, outside the 3 km circle.
  const platform::Coordinate centre{48.85, 2.35}, away{48.90, 2.35};
  struct Case {
    const char* name;
    bool servicesEnabled;
    int authorization;
    std::optional<platform::Coordinate> position;
    // Two separate expectations, because the kinds are not always opposites. When location is
    // switched off, denied or restricted, neither holds; when it is allowed but no position
    // arrives in time, "not within" holds.
    bool within;
    bool notWithin;
  };
  const Case cases[] = {
      {"at the centre", true, status::kAuthorized, centre, true, false},
      {"outside the circle", true, status::kAuthorized, away, false, true},
      {"not yet determined counts as allowed", true, status::kNotDetermined, centre, true, false},
      {"services off", false, status::kAuthorized, centre, false, false},
      {"denied", true, status::kDenied, centre, false, false},
      {"restricted", true, status::kRestricted, centre, false, false},
      {"no position before the time-out", true, status::kAuthorized, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.position) {
      // Stamped with the manual clock's time, not the real one, so that the position is current on
      // the clock the test runs by.
      m_script->always(platform::Location{*c.position, 10, m_time.clock().now()});
    } else {
      m_script->always(std::nullopt);
    }
    // Created inside the loop so that one row's service state is undone before the next row
    // installs its own. It must come before the two evaluations below.
    testing_support::LocationServiceGuard service(m_script, c.servicesEnabled, c.authorization);
    EXPECT_EQ(holds(near("Location is within", "48.85", "2.35"), *m_message), c.within);
    EXPECT_EQ(holds(near("Location is not within", "48.85", "2.35"), *m_message), c.notWithin);
  }
}

// "north" and the empty longitude both become 0, which puts the centre at 0, 0, exactly where the
// device is.
TEST_F(LocationConditionTest, CentreTextThatIsNoNumberReadsAsZero) {
  m_script->always(platform::Location{{0, 0}, 10, m_time.clock().now()});
  testing_support::LocationServiceGuard service(m_script);
  EXPECT_TRUE(holds(near("Location is within", "north", ""), *m_message));
  // Rules out that the circle accepts any position: from 0, 0 this centre is more than 5,000 km
  // away, far beyond the 3 km radius.
  EXPECT_FALSE(holds(near("Location is within", "48.85", "2.35"), *m_message));
}

TEST_F(LocationConditionTest, DisplayModeAndShortCircuitAskForNoPosition) {
  m_script->always(platform::Location{{48.85, 2.35}, 10, m_time.clock().now()});
  testing_support::LocationServiceGuard service(m_script);
  // The device is at 48.85, 2.35, so this condition would be false if it were evaluated. A rule
  // that matches with it alone has therefore skipped it.
  const auto farAway = [] { return near("Location is within", "0", "0"); };
  const auto falseText = [] { return textCondition("Subject", "equals", "other"); };
  struct Case {
    const char* name;
    std::vector<testing_support::ConditionPtr> conditions;
    const char* match;
    bool forDisplay;
    bool expected;
  };
  // Skipping is neutral: a rule left with no evaluated condition matches, but in any-mode a
  // skipped condition does not rescue a false one. The last row is not in display mode, so there
  // it is the false text condition that keeps the location from being asked for.
  const Case cases[] = {
      {"display: a location-only rule matches", {farAway()}, "Any condition", true, true},
      {"display: any-mode with a false text condition",
       {falseText(), farAway()},
       "Any condition",
       true,
       false},
      {"all-mode stops before the location",
       {falseText(), farAway()},
       "All conditions",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rule = testing_support::ruleWith("r", c.conditions, {}, c.match);
    EXPECT_EQ(ruleMatchesMessage(*rule, *m_message, c.forDisplay), c.expected);
    // The count is not reset between rows, so a single read in one row also fails the rows after
    // it; look at the first failing row.
    EXPECT_EQ(m_script->reads(), 0);
  }
}

}  // namespace
