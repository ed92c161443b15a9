#include "mail/conditions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <regex.h>

#include "mail/condition_comparator.h"
#include "mail/lower_case_p.h"
#include "model/condition.h"
#include "model/helpers.h"
#include "model/kinds.h"
#include "model/location.h"
#include "model/rule.h"
#include "model/rule_set.h"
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

// Whether `now` lies strictly inside the window from `start` to `end`, which runs across
// midnight when the end is earlier than the start. A bound that is not "HH:mm" (nothing) gives
// an empty window.
bool isInsideWindow(const std::optional<platform::Clock::TimePoint>& now,
                    const std::optional<platform::Clock::TimePoint>& start,
                    const std::optional<platform::Clock::TimePoint>& end) {
  if (!now || !start || !end) return false;
  return *end < *start ? (*now > *start || *now < *end) : (*now > *start && *now < *end);
}

// Times of day compare as the dates the formatter parses them to (all on one day), so the
// current time is read through the same formatter, in whole minutes.
bool timeTest(const QuillsortCondition& condition, ConditionTrace* trace) {
  const auto formatter = dateFormatter();
  const auto nowText = formatter->stringFromDate(platform::clock().now());
  const auto now = formatter->dateFromString(nowText);
  const auto start = formatter->dateFromString(condition.startTime());
  const auto end = formatter->dateFromString(condition.endTime());
  const bool inside = isInsideWindow(now, start, end);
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

// The address the pattern "<([^<>]+)>$" captures in `text`, found without the matcher: the
// text ends with ">", and the characters before it back to the nearest "<" are at least one and
// hold no ">". For ASCII text this is what the matcher answers in every locale; nothing when the
// pattern does not match. In a single-byte locale (the process's default "C") the matcher reads
// every byte as one character, so the same holds for any text.
std::optional<std::string_view> bracketedAddress(std::string_view text) {
  if (text.size() < 3 || text.back() != '>') return std::nullopt;
  // The nearest "<" or ">" before the final ">".
  std::size_t open = text.size() - 1;
  while (open > 0 && text[open - 1] != '<' && text[open - 1] != '>') --open;
  if (open == 0 || text[open - 1] != '<' || open + 1 == text.size()) return std::nullopt;
  return text.substr(open, text.size() - open - 1);
}

void appendAddressField(std::vector<std::string>& list, mailhost::AddressField field) {
  if (auto* entries = std::get_if<std::vector<std::string>>(&field)) {
    list.insert(list.end(), std::make_move_iterator(entries->begin()),
                std::make_move_iterator(entries->end()));
  } else if (auto* text = std::get_if<std::string>(&field); text && !text->empty()) {
    list.push_back(std::move(*text));
  }
}

// sendersOfMessage and recipientsOfMessage, appending to `list`, so that a list kept from
// message to message keeps its room.
void appendSenders(const mailhost::Message& message, std::vector<std::string>& list) {
  if (message.answersSenders()) {
    auto senders = message.senders();
    list.insert(list.end(), std::make_move_iterator(senders.begin()),
                std::make_move_iterator(senders.end()));
  } else {
    auto sender = message.sender();
    if (!sender) raiseMissingValue("sender");
    list.push_back(std::move(*sender));
  }
  auto displayText = message.senderAddressComment();
  if (!displayText) raiseMissingValue("sender display text");
  list.push_back(std::move(*displayText));
}

void appendRecipients(const mailhost::Message& message, std::vector<std::string>& list) {
  auto to = message.to();
  if (auto* entries = std::get_if<std::vector<std::string>>(&to)) {
    list.insert(list.end(), std::make_move_iterator(entries->begin()),
                std::make_move_iterator(entries->end()));
  } else if (auto* text = std::get_if<std::string>(&to)) {
    list.push_back(std::move(*text));
  } else {
    raiseMissingValue("To");
  }
  appendAddressField(list, message.cc());
}

// Where the address pattern "<([^<>]+)>$" finds an address in `entry`: its offset and length in
// the entry, or nothing. The matcher reads a C string, so the entry ends at its first NUL. A
// matcher error is logged (and its line added to `logged` when given) and counts as nothing.
struct AddressSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

std::optional<AddressSpan> emailAddressSpan(const EmailAddressRegex& pattern, bool singleByteLocale,
                                            const std::string& entry,
                                            std::vector<std::string>* logged) {
  const std::string_view text(entry.c_str());
  if (singleByteLocale || mail_text::isAscii(text)) {
    const auto address = bracketedAddress(text);
    if (!address) return std::nullopt;
    return AddressSpan{static_cast<std::size_t>(address->data() - text.data()), address->size()};
  }
  std::array<regmatch_t, 2> matches{};
  const int status = regexec(&pattern.regex, entry.c_str(), matches.size(), matches.data(), 0);
  if (status == REG_NOMATCH) return std::nullopt;
  if (status != 0) {
    std::array<char, kRegexErrorBytes> error{};
    regerror(status, &pattern.regex, error.data(), error.size());
    auto line = fmt::format("Quillsort: Unable to execute email address regex: {}: {}", status,
                            error.data());
    platform::log(line);
    if (logged) logged->push_back(std::move(line));
    return std::nullopt;
  }
  const auto& group = matches[1];
  return AddressSpan{static_cast<std::size_t>(group.rm_so),
                     static_cast<std::size_t>(group.rm_eo - group.rm_so)};
}

// The kinds as the plan tells them apart, so that evaluating compares no kind texts.
enum class PlannedKind : std::uint8_t {
  Subject,
  Sender,
  Recipient,
  Header,
  Account,
  Day,
  Read,
  Unread,
  TimeBetween,
  TimeNotBetween,
  Location,
  Unknown,
};

PlannedKind plannedKindOf(std::string_view conditionKind) {
  if (conditionKind == kind::kSubject) return PlannedKind::Subject;
  if (conditionKind == kind::kSender) return PlannedKind::Sender;
  if (conditionKind == kind::kRecipient) return PlannedKind::Recipient;
  if (conditionKind == kind::kHeader) return PlannedKind::Header;
  if (conditionKind == kind::kAccount) return PlannedKind::Account;
  if (conditionKind == kind::kDay) return PlannedKind::Day;
  if (conditionKind == kind::kHasBeenRead) return PlannedKind::Read;
  if (conditionKind == kind::kHasNotBeenRead) return PlannedKind::Unread;
  if (conditionKind == kind::kTimeIsBetween) return PlannedKind::TimeBetween;
  if (conditionKind == kind::kTimeIsNotBetween) return PlannedKind::TimeNotBetween;
  if (isLocationKind(conditionKind)) return PlannedKind::Location;
  return PlannedKind::Unknown;
}

bool isPlannedTextKind(PlannedKind plannedKind) { return plannedKind <= PlannedKind::Day; }

// Whether the comparison holds for at least one of the values. The comparison is a template
// argument, so that it is inlined into the loop.
using AnyValueHolds = bool (*)(const std::vector<std::string_view>& values, std::string_view text);

template <QuillsortConditionComparator::Comparison compare>
bool anyValueHolds(const std::vector<std::string_view>& values, std::string_view text) {
  for (const auto& value : values) {
    if (compare(value, text)) return true;
  }
  return false;
}

// The loop over values for a comparison of the table, or null for none.
AnyValueHolds anyValueHoldsFor(QuillsortConditionComparator::Comparison compare) {
  using C = QuillsortConditionComparator;
  static constexpr std::pair<C::Comparison, AnyValueHolds> kLoops[] = {
      {&C::compare_equals, &anyValueHolds<&C::compare_equals>},
      {&C::compare_does_not_equal, &anyValueHolds<&C::compare_does_not_equal>},
      {&C::compare_contains, &anyValueHolds<&C::compare_contains>},
      {&C::compare_does_not_contain, &anyValueHolds<&C::compare_does_not_contain>},
      {&C::compare_begins_with, &anyValueHolds<&C::compare_begins_with>},
      {&C::compare_does_not_begin_with, &anyValueHolds<&C::compare_does_not_begin_with>},
      {&C::compare_ends_with, &anyValueHolds<&C::compare_ends_with>},
      {&C::compare_does_not_end_with, &anyValueHolds<&C::compare_does_not_end_with>},
      {&C::compare_Day_equals, &anyValueHolds<&C::compare_Day_equals>},
      {&C::compare_Day_does_not_equal, &anyValueHolds<&C::compare_Day_does_not_equal>},
  };
  for (const auto& [known, loop] : kLoops) {
    if (known == compare) return loop;
  }
  return nullptr;
}

// One condition as the plan evaluates it. The text fields are set for text kinds only.
struct PlannedCondition {
  const QuillsortCondition* condition = nullptr;
  PlannedKind kind = PlannedKind::Unknown;
  std::string text = {};  // The condition side, lower-cased.
  std::string selector = {};
  QuillsortConditionComparator::Comparison compare = nullptr;
  AnyValueHolds anyValue = nullptr;  // The loop of `compare` over the values.
  // Header: the index of its name in the plan's header names; time kinds: the index of its
  // window among the plan's time conditions.
  std::size_t slot = 0;
};

struct PlannedRule {
  bool allMode = false;
  std::vector<PlannedCondition> conditions;
};

struct TimeWindow {
  std::optional<platform::Clock::TimePoint> start;
  std::optional<platform::Clock::TimePoint> end;
};

// The message-side values of one field of the current message, lower-cased, or the failure
// reading them raised. Valid while `generation` is the cache's.
struct CachedField {
  // One address of a Sender or Recipient entry: a part of the lower-cased entry when the entry is
  // ASCII (lower-casing it byte by byte lower-cases the part alike), otherwise `copied`, an index
  // into `copies`, where it was lower-cased on its own.
  struct Address {
    std::size_t entry = 0;
    AddressSpan span;
    std::size_t copied = kNotCopied;
  };
  static constexpr std::size_t kNotCopied = static_cast<std::size_t>(-1);

  std::uint64_t generation = 0;
  std::vector<std::string> lowered;  // The entries as read, lower-cased.
  std::vector<std::string> copies;   // Addresses of non-ASCII entries, lower-cased.
  std::vector<Address> addresses;    // In the order of their entries.
  // What the conditions compare: the entries, then the addresses. The lists keep their room from
  // message to message.
  std::vector<std::string_view> values;
  std::vector<std::string> logged;  // Address-pattern failure lines logged while reading.
  std::exception_ptr failure;
};

}  // namespace

struct QuillsortConditionPlan::Impl {
  std::vector<PlannedRule> rules;
  // The distinct header names of the Header conditions, as stored.
  std::vector<std::string> headerNames;
  std::size_t timeConditions = 0;

  explicit Impl(const Quillsort& ruleSet) {
    rules.reserve(ruleSet.rules()->size());
    for (const auto& rule : *ruleSet.rules()) {
      PlannedRule& planned = rules.emplace_back();
      planned.allMode = rule->match() == stored::match_mode::kAllConditions;
      planned.conditions.reserve(rule->conditions()->size());
      for (const auto& condition : *rule->conditions()) {
        planned.conditions.push_back(plan(*condition));
      }
    }
  }

  PlannedCondition plan(const QuillsortCondition& condition) {
    PlannedCondition planned{.condition = &condition, .kind = plannedKindOf(condition.condition())};
    if (planned.kind == PlannedKind::TimeBetween || planned.kind == PlannedKind::TimeNotBetween) {
      planned.slot = timeConditions++;
    }
    if (!isPlannedTextKind(planned.kind)) return planned;
    planned.text = platform::lowercased(conditionSideText(condition));
    planned.selector =
        QuillsortConditionComparator::selectorForComparator(comparatorName(condition));
    planned.compare = QuillsortConditionComparator::comparisonNamed(planned.selector);
    planned.anyValue = anyValueHoldsFor(planned.compare);
    if (planned.kind == PlannedKind::Header) planned.slot = headerIndex(condition.header());
    return planned;
  }

  std::size_t headerIndex(const std::string& name) {
    const auto found = std::find(headerNames.begin(), headerNames.end(), name);
    if (found != headerNames.end()) return static_cast<std::size_t>(found - headerNames.begin());
    headerNames.push_back(name);
    return headerNames.size() - 1;
  }
};

QuillsortConditionPlan::QuillsortConditionPlan(const Quillsort& ruleSet)
    : m_impl(std::make_unique<const Impl>(ruleSet)) {}
QuillsortConditionPlan::~QuillsortConditionPlan() = default;

struct QuillsortConditionCache::Impl {
  const QuillsortConditionPlan::Impl& plan;
  const mailhost::Message* message = nullptr;
  std::uint64_t generation = 0;
  CachedField subject;
  CachedField senders;
  CachedField recipients;
  CachedField account;
  std::vector<CachedField> headers;  // By the plan's header index.
  // The message's header access object, asked once for all header names; valid while
  // `headersGeneration` is the cache's.
  std::shared_ptr<const mailhost::MessageHeaders> headersObject;
  std::uint64_t headersGeneration = 0;
  // Made at their first use in the run; each test reads the clock afresh.
  std::unique_ptr<platform::DateFormatter> timeFormatter;
  std::unique_ptr<platform::DateFormatter> dayFormatter;
  // Each time condition's bounds as the run's formatter parses them, by the plan's time index.
  std::vector<std::optional<TimeWindow>> windows;
  // The last current-time text read and what the formatter parses it to.
  std::string nowText;
  std::optional<platform::Clock::TimePoint> now;

  explicit Impl(const QuillsortConditionPlan::Impl& from)
      : plan(from), headers(from.headerNames.size()), windows(from.timeConditions) {}

  const platform::DateFormatter& timeOfDay() {
    if (!timeFormatter) timeFormatter = dateFormatter();
    return *timeFormatter;
  }

  const platform::DateFormatter& weekday() {
    if (!dayFormatter) {
      dayFormatter = dateFormatter();
      dayFormatter->setDateFormat("cccc");
    }
    return *dayFormatter;
  }

  // The current message's header access object, or null when it has none. A failure to get it
  // is raised and asked again at the next header name.
  const mailhost::MessageHeaders* headerFields() {
    if (headersGeneration != generation) {
      headersObject = message->headers();
      headersGeneration = generation;
    }
    return headersObject.get();
  }

  // Reads the entries of the planned text condition's field into `entries` (empty on entry), as
  // messageSideValues gives them before it appends the addresses.
  void read(const PlannedCondition& planned, std::vector<std::string>& entries) {
    switch (planned.kind) {
      case PlannedKind::Subject: {
        auto value = message->subject();
        if (!value) raiseMissingValue("subject");
        entries.push_back(std::move(*value));
        break;
      }
      case PlannedKind::Account: {
        const auto from = message->account();
        if (!from) raiseMissingValue("account");
        entries.push_back(from->URLString());
        break;
      }
      case PlannedKind::Header: {
        const auto* fields = headerFields();
        if (!fields) break;
        auto found = fields->headersForKey(plan.headerNames[planned.slot]);
        if (found) entries = std::move(*found);
        break;
      }
      case PlannedKind::Sender:
        appendSenders(*message, entries);
        break;
      default:
        appendRecipients(*message, entries);
        break;
    }
  }

  // Finds the address of each entry of `slot`, as addEmailAddresses would append them, before
  // the entries are lower-cased.
  static void findAddresses(CachedField& slot) {
    const auto& pattern = emailAddressRegex();
    if (!pattern.compiled) return;
    const bool singleByteLocale = MB_CUR_MAX == 1;
    for (std::size_t i = 0; i < slot.lowered.size(); ++i) {
      const std::string& entry = slot.lowered[i];
      const auto span = emailAddressSpan(pattern, singleByteLocale, entry, &slot.logged);
      if (!span) continue;
      CachedField::Address& address = slot.addresses.emplace_back();
      address.entry = i;
      address.span = *span;
      if (!mail_text::isAscii(entry)) {
        address.copied = slot.copies.size();
        slot.copies.push_back(entry.substr(span->offset, span->length));
      }
    }
  }

  CachedField& slotFor(const PlannedCondition& planned) {
    switch (planned.kind) {
      case PlannedKind::Subject:
        return subject;
      case PlannedKind::Sender:
        return senders;
      case PlannedKind::Recipient:
        return recipients;
      case PlannedKind::Account:
        return account;
      default:
        return headers[planned.slot];
    }
  }

  const CachedField& field(const PlannedCondition& planned) {
    CachedField& slot = slotFor(planned);
    if (slot.generation == generation) return slot;
    slot.generation = generation;
    slot.logged.clear();
    slot.copies.clear();
    slot.addresses.clear();
    slot.values.clear();
    slot.failure = nullptr;
    slot.lowered.clear();
    try {
      read(planned, slot.lowered);
    } catch (const platform::Exception&) {
      slot.lowered.clear();
      slot.failure = std::current_exception();
      return slot;
    }
    if (planned.kind == PlannedKind::Sender || planned.kind == PlannedKind::Recipient) {
      findAddresses(slot);
    }
    for (auto& value : slot.lowered) mail_text::lowercaseInPlace(value);
    for (auto& copy : slot.copies) mail_text::lowercaseInPlace(copy);
    // The views are taken last, once no list they point into changes any more.
    slot.values.assign(slot.lowered.begin(), slot.lowered.end());
    for (const auto& address : slot.addresses) {
      if (address.copied != CachedField::kNotCopied) {
        slot.values.emplace_back(slot.copies[address.copied]);
      } else {
        slot.values.push_back(std::string_view(slot.lowered[address.entry])
                                  .substr(address.span.offset, address.span.length));
      }
    }
    return slot;
  }
};

namespace {

[[noreturn]] void raiseUnknownComparison(const PlannedCondition& planned) {
  throw platform::Exception(
      "NSInvalidArgumentException",
      fmt::format("+[QuillsortConditionComparator {}]: unrecognized selector", planned.selector));
}

// textTest over the cache's values, in textTest's order: the values are read (and their
// failure lines logged, or their failure raised) before the comparison is looked up.
bool plannedTextTest(const PlannedCondition& planned, QuillsortConditionCache::Impl& cache) {
  if (planned.kind == PlannedKind::Day) {
    // Today's name is always there, so only the comparison can fail.
    if (!planned.compare) raiseUnknownComparison(planned);
    auto today = cache.weekday().stringFromDate(platform::clock().now());
    mail_text::lowercaseInPlace(today);
    return planned.compare(today, planned.text);
  }
  const CachedField& field = cache.field(planned);
  for (const auto& line : field.logged) platform::log(line);
  if (field.failure) std::rethrow_exception(field.failure);
  if (field.values.empty()) return false;
  if (!planned.compare) raiseUnknownComparison(planned);
  return planned.anyValue(field.values, planned.text);
}

// timeTest with the run's formatter; the same texts parse to the same dates, so each bound is
// parsed once per run and the current time again only when its text changes.
bool plannedTimeTest(const PlannedCondition& planned, QuillsortConditionCache::Impl& cache) {
  const platform::DateFormatter& formatter = cache.timeOfDay();
  auto nowText = formatter.stringFromDate(platform::clock().now());
  if (cache.nowText.empty() || nowText != cache.nowText) {
    cache.now = formatter.dateFromString(nowText);
    cache.nowText = std::move(nowText);
  }
  auto& window = cache.windows[planned.slot];
  if (!window) {
    window = TimeWindow{formatter.dateFromString(planned.condition->startTime()),
                        formatter.dateFromString(planned.condition->endTime())};
  }
  const bool inside = isInsideWindow(cache.now, window->start, window->end);
  return planned.kind == PlannedKind::TimeBetween ? inside : !inside;
}

bool plannedConditionHolds(const PlannedCondition& planned, const mailhost::Message& message,
                           QuillsortConditionCache::Impl& cache) {
  switch (planned.kind) {
    case PlannedKind::Read:
    case PlannedKind::Unread: {
      const bool read = (message.messageFlags() & mailhost::message_flags::kRead) != 0;
      return planned.kind == PlannedKind::Read ? read : !read;
    }
    case PlannedKind::TimeBetween:
    case PlannedKind::TimeNotBetween:
      return plannedTimeTest(planned, cache);
    case PlannedKind::Location:
      return locationTest(*planned.condition, nullptr);
    case PlannedKind::Unknown:
      return false;
    default:
      return plannedTextTest(planned, cache);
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
  appendSenders(message, senders);
  return senders;
}

std::vector<std::string> recipientsOfMessage(const mailhost::Message& message) {
  std::vector<std::string> recipients;
  appendRecipients(message, recipients);
  return recipients;
}

void addEmailAddresses(std::vector<std::string>& list) {
  const auto& pattern = emailAddressRegex();
  if (!pattern.compiled) return;
  const bool singleByteLocale = MB_CUR_MAX == 1;
  const std::size_t count = list.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto span = emailAddressSpan(pattern, singleByteLocale, list[i], nullptr);
    if (!span) continue;
    // Copy before appending: the push may move the element the span points into.
    std::string address = list[i].substr(span->offset, span->length);
    list.push_back(std::move(address));
  }
}

QuillsortConditionCache::QuillsortConditionCache(const QuillsortConditionPlan& plan)
    : m_impl(std::make_unique<Impl>(plan.impl())) {}
QuillsortConditionCache::~QuillsortConditionCache() = default;

void QuillsortConditionCache::startMessage(const mailhost::Message& message) {
  m_impl->message = &message;
  ++m_impl->generation;
  // The previous message's headers are not kept past it.
  if (m_impl->headersObject) m_impl->headersObject.reset();
}

bool ruleMatchesMessage(const QuillsortConditionPlan& plan, std::size_t ruleIndex,
                        const mailhost::Message& message, bool forDisplay,
                        QuillsortConditionCache& cache) {
  auto& impl = cache.impl();
  const PlannedRule& rule = plan.impl().rules[ruleIndex];
  bool answer = true;
  for (const auto& condition : rule.conditions) {
    if (forDisplay && condition.kind == PlannedKind::Location) continue;
    answer = plannedConditionHolds(condition, message, impl);
    if (answer != rule.allMode) return answer;
  }
  return answer;
}
