#include "mail/conditions.h"

#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <regex.h>

#include "mail/condition_comparator.h"
#include "model/condition.h"
#include "model/helpers.h"
#include "model/kinds.h"
#include "model/location.h"
#include "model/rule.h"
#include "platform/clock.h"
#include "platform/date_formatter.h"
#include "platform/exception.h"
#include "platform/location.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

namespace kind = stored::condition_kind;

constexpr const char* kEmailAddressPattern = "<([^<>]+)>$";
constexpr std::size_t kRegexErrorBytes = 1024;

// Day lists standing for the two stored day ranges. STORED: "Mon - Fri" and "Sat - Sun" are
// values of a condition's "day" key.
constexpr std::string_view kWeekdays = "Monday,Tuesday,Wednesday,Thursday,Friday";
constexpr std::string_view kWeekend = "Saturday,Sunday";

// Location lookups: the most recent acceptable fix may be five minutes old, and a lookup gives up
// after five seconds.
constexpr int kLocationMaximumAgeSeconds = 300;
constexpr double kLocationTimeoutSeconds = 5.0;

[[noreturn]] void raiseMissingValue(std::string_view what) {
  throw platform::Exception("NSInvalidArgumentException",
                            fmt::format("the message has no {}", what));
}

// The compiled address pattern; compiled once, then only read.
struct EmailAddressRegex {
  regex_t regex{};
  bool compiled = false;
};

EmailAddressRegex& emailAddressRegex() {
  static EmailAddressRegex pattern;
  static std::once_flag once;
  std::call_once(once, [] {
    const int status = regcomp(&pattern.regex, kEmailAddressPattern, REG_EXTENDED);
    if (status == 0) {
      pattern.compiled = true;
      return;
    }
    std::array<char, kRegexErrorBytes> text{};
    regerror(status, &pattern.regex, text.data(), text.size());
    platform::logf("Quillsort: Unable to create email address regex: {}: {}", status, text.data());
  });
  return pattern;
}

// The text read as a double the way stored coordinates are read: leading blanks skipped, an
// optional sign, the longest number that follows; 0 when there is none.
double leadingDouble(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return 0;
  text.remove_prefix(start);
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : 0;
}

std::string coordinateText(const platform::Coordinate& coordinate) {
  return fmt::format("{:.6f}, {:.6f}", coordinate.latitude, coordinate.longitude);
}

bool locationTest(const QuillsortCondition& condition, ConditionTrace* trace) {
  const bool within = condition.condition() == kind::kLocationIsWithin;
  const int radiusMeters = condition.radiusMeters();
  const platform::Coordinate centre{leadingDouble(condition.latitude()),
                                    leadingDouble(condition.longitude())};
  if (trace) {
    trace->comparator = within ? "within" : "not within";
    trace->conditionText = fmt::format("{} m of {}", radiusMeters, coordinateText(centre));
  }
  if (!platform::LocationManager::locationServicesEnabled()) {
    if (trace) trace->note = "location services are off";
    return false;
  }
  const int status = platform::LocationManager::authorizationStatus();
  if (status != platform::authorization_status::kNotDetermined &&
      status != platform::authorization_status::kAuthorized) {
    if (trace) trace->note = "location use is not authorised";
    return false;
  }

  const auto position = QuillsortSynchronousUserLocator::locationWithAccuracy(
      radiusMeters, kLocationMaximumAgeSeconds, kLocationTimeoutSeconds);
  if (!position) {
    if (trace) trace->note = "no position could be had";
    return !within;
  }
  if (trace) trace->messageValues = {coordinateText(position->coordinate)};
  return isWithinRadius(centre, position->coordinate, radiusMeters) == within;
}

// Times of day compare as the dates the formatter parses them to (all on one day), so the
// current time is read through the same formatter, in whole minutes.
bool timeTest(const QuillsortCondition& condition, ConditionTrace* trace) {
  const auto formatter = dateFormatter();
  const auto nowText = formatter->stringFromDate(platform::clock().now());
  const auto now = formatter->dateFromString(nowText);
  const auto start = formatter->dateFromString(condition.startTime());
  const auto end = formatter->dateFromString(condition.endTime());
  // A stored time that is not "HH:mm" gives an empty window.
  bool inside = false;
  if (now && start && end) {
    inside = *end < *start ? (*now > *start || *now < *end) : (*now > *start && *now < *end);
  }
  const bool between = condition.condition() == kind::kTimeIsBetween;
  if (trace) {
    trace->comparator = between ? "between" : "not between";
    trace->conditionText = condition.startTime() + " - " + condition.endTime();
    trace->now = nowText;
    if (!start || !end) trace->note = "a stored time is not HH:mm, so the window is empty";
  }
  return between ? inside : !inside;
}

std::string todaysDayName() {
  const auto formatter = dateFormatter();
  formatter->setDateFormat("cccc");
  return formatter->stringFromDate(platform::clock().now());
}

std::string conditionSideText(const QuillsortCondition& condition) {
  if (condition.condition() == kind::kAccount) return condition.account();
  if (condition.condition() == kind::kDay) {
    if (condition.day() == "Mon - Fri") return std::string(kWeekdays);
    if (condition.day() == "Sat - Sun") return std::string(kWeekend);
    return condition.day();
  }
  return condition.stringValue();
}

std::vector<std::string> messageSideValues(const QuillsortCondition& condition,
                                           const mailhost::Message& message) {
  const auto& conditionKind = condition.condition();
  if (conditionKind == kind::kSubject) {
    auto subject = message.subject();
    if (!subject) raiseMissingValue("subject");
    return {std::move(*subject)};
  }
  if (conditionKind == kind::kAccount) {
    const auto account = message.account();
    if (!account) raiseMissingValue("account");
    return {account->URLString()};
  }
  if (conditionKind == kind::kHeader) {
    const auto headers = message.headers();
    if (!headers) return {};
    auto values = headers->headersForKey(condition.header());
    return values ? std::move(*values) : std::vector<std::string>{};
  }
  if (conditionKind == kind::kDay) return {todaysDayName()};
  if (conditionKind == kind::kSender) {
    auto senders = sendersOfMessage(message);
    addEmailAddresses(senders);
    return senders;
  }
  auto recipients = recipientsOfMessage(message);
  addEmailAddresses(recipients);
  return recipients;
}

std::string comparatorName(const QuillsortCondition& condition) {
  if (condition.condition() == kind::kAccount) return condition.objectComparator();
  if (condition.condition() == kind::kDay) return "Day_" + condition.objectComparator();
  return condition.stringComparator();
}

bool textTest(const QuillsortCondition& condition, const mailhost::Message& message,
              ConditionTrace* trace) {
  const auto text = platform::lowercased(conditionSideText(condition));
  if (trace) {
    trace->comparator = comparatorName(condition);
    trace->conditionText = text;
  }
  const auto values = messageSideValues(condition, message);
  if (trace) {
    trace->messageValues = values;
    if (condition.condition() == kind::kDay && !values.empty()) trace->now = values.front();
  }
  if (values.empty()) {
    if (trace) trace->note = "the message has no value to compare";
    return false;
  }
  const auto selector =
      QuillsortConditionComparator::selectorForComparator(comparatorName(condition));
  const auto compare = QuillsortConditionComparator::comparisonNamed(selector);
  if (!compare) {
    throw platform::Exception(
        "NSInvalidArgumentException",
        fmt::format("+[QuillsortConditionComparator {}]: unrecognized selector", selector));
  }
  for (const auto& value : values) {
    if (compare(platform::lowercased(value), text)) {
      if (trace) trace->decidingValue = value;
      return true;
    }
  }
  return false;
}

bool isTextKind(std::string_view conditionKind) {
  return conditionKind == kind::kSubject || conditionKind == kind::kSender ||
         conditionKind == kind::kRecipient || conditionKind == kind::kHeader ||
         conditionKind == kind::kAccount || conditionKind == kind::kDay;
}

bool isLocationKind(std::string_view conditionKind) {
  return conditionKind == kind::kLocationIsWithin || conditionKind == kind::kLocationIsNotWithin;
}

bool readTest(const QuillsortCondition& condition, const mailhost::Message& message,
              ConditionTrace* trace) {
  const bool read = (message.messageFlags() & mailhost::message_flags::kRead) != 0;
  if (trace) trace->messageValues = {read ? "read" : "unread"};
  return condition.condition() == kind::kHasBeenRead ? read : !read;
}

// The one evaluation of a condition; `trace`, when given, receives what it compared.
bool conditionHolds(const QuillsortCondition& condition, const mailhost::Message& message,
                    ConditionTrace* trace) {
  const auto& conditionKind = condition.condition();
  if (conditionKind == kind::kHasBeenRead || conditionKind == kind::kHasNotBeenRead) {
    return readTest(condition, message, trace);
  }
  if (isLocationKind(conditionKind)) return locationTest(condition, trace);
  if (conditionKind == kind::kTimeIsBetween || conditionKind == kind::kTimeIsNotBetween) {
    return timeTest(condition, trace);
  }
  if (isTextKind(conditionKind)) return textTest(condition, message, trace);
  if (trace) trace->note = "the condition kind is not known, so it never holds";
  return false;
}

void appendAddressField(std::vector<std::string>& list, const mailhost::AddressField& field) {
  if (const auto* entries = std::get_if<std::vector<std::string>>(&field)) {
    list.insert(list.end(), entries->begin(), entries->end());
  } else if (const auto* text = std::get_if<std::string>(&field); text && !text->empty()) {
    list.push_back(*text);
  }
}

}  // namespace

bool compileEmailAddressRegex() { return emailAddressRegex().compiled; }

bool ruleMatchesMessage(const QuillsortRule& rule, const mailhost::Message& message,
                        bool forDisplay, const ConditionObserver& observer) {
  const bool allMode = rule.match() == stored::match_mode::kAllConditions;
  bool answer = true;
  for (const auto& condition : *rule.conditions()) {
    if (forDisplay && isLocationKind(condition->condition())) {
      if (observer) {
        observer({.condition = condition.get(),
                  .outcome = ConditionTrace::Outcome::Skipped,
                  .note = "location is not looked up here"});
      }
      continue;
    }
    if (!observer) {
      answer = conditionHolds(*condition, message, nullptr);
    } else {
      ConditionTrace trace{.condition = condition.get()};
      answer = conditionHolds(*condition, message, &trace);
      trace.outcome = answer ? ConditionTrace::Outcome::Held : ConditionTrace::Outcome::DidNotHold;
      observer(trace);
    }
    if (answer != allMode) return answer;
  }
  return answer;
}

std::vector<std::string> sendersOfMessage(const mailhost::Message& message) {
  std::vector<std::string> senders;
  if (message.answersSenders()) {
    senders = message.senders();
  } else {
    auto sender = message.sender();
    if (!sender) raiseMissingValue("sender");
    senders.push_back(std::move(*sender));
  }
  auto displayText = message.senderAddressComment();
  if (!displayText) raiseMissingValue("sender display text");
  senders.push_back(std::move(*displayText));
  return senders;
}

std::vector<std::string> recipientsOfMessage(const mailhost::Message& message) {
  std::vector<std::string> recipients;
  auto to = message.to();
  if (auto* entries = std::get_if<std::vector<std::string>>(&to)) {
    recipients = std::move(*entries);
  } else if (auto* text = std::get_if<std::string>(&to)) {
    recipients.push_back(std::move(*text));
  } else {
    raiseMissingValue("To");
  }
  appendAddressField(recipients, message.cc());
  return recipients;
}

void addEmailAddresses(std::vector<std::string>& list) {
  const auto& pattern = emailAddressRegex();
  if (!pattern.compiled) return;
  const std::size_t count = list.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::array<regmatch_t, 2> matches{};
    const int status = regexec(&pattern.regex, list[i].c_str(), matches.size(), matches.data(), 0);
    if (status == REG_NOMATCH) continue;
    if (status != 0) {
      std::array<char, kRegexErrorBytes> text{};
      regerror(status, &pattern.regex, text.data(), text.size());
      platform::logf("Quillsort: Unable to execute email address regex: {}: {}", status,
                     text.data());
      continue;
    }
    const auto& group = matches[1];
    // Copy before appending: the push may move the element the match points into.
    std::string address = list[i].substr(static_cast<std::size_t>(group.rm_so),
                                         static_cast<std::size_t>(group.rm_eo - group.rm_so));
    list.push_back(std::move(address));
  }
}
