#pragma once

// Whether a rule's conditions hold for one message. A condition reads one field of the message
// (or the clock, or the device's position), lower-cases both sides and compares them with the
// comparison its stored comparator text names (QuillsortConditionComparator).
//
// Threads: runs on the caller's thread and takes no lock. A location condition blocks for up to
// about six seconds and needs the main thread free, so it must not run on the main thread; in
// display mode location conditions are skipped and nothing blocks. The address pattern is
// compiled once, at start-up (compileEmailAddressRegex) or at first use, and only read after.
//
// Failures: a missing message value where a list needs one (no subject for a Subject condition,
// no sender or display text for a Sender condition, no account for an Account condition, no `to`
// on a library generation that gives single texts) and a comparator text that names no
// comparison raise platform::Exception named "NSInvalidArgumentException"; the caller logs the
// rule as failed for this message. Host operations may raise their own exceptions as well.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/host/mail_library.h"

class Quillsort;
class QuillsortCondition;
class QuillsortRule;

// What the evaluation of one condition read and decided, for a person asking why a rule did or
// did not match. Fields a kind does not use stay empty.
struct ConditionTrace {
  enum class Outcome { Held, DidNotHold, Skipped };

  // Borrowed from the rule; valid while the rule is.
  const QuillsortCondition* condition = nullptr;
  Outcome outcome = Outcome::DidNotHold;
  // The comparison made: the comparator name for text kinds ("contains", "Day_equals", ...),
  // "between" or "not between", "within" or "not within".
  std::string comparator = {};
  // The condition side: the lower-cased text compared, the time window "HH:mm - HH:mm", or the
  // radius and centre of a location.
  std::optional<std::string> conditionText = {};
  // The message side, as read and before lower-casing: the values compared in order, "read" or
  // "unread", today's day name, or the device's position.
  std::vector<std::string> messageValues = {};
  // The first message value that compared true.
  std::optional<std::string> decidingValue = {};
  // The current time of day ("HH:mm") or day name the condition read.
  std::optional<std::string> now = {};
  // Why, where the values alone do not say it (location services off, no value, ...).
  std::string note = {};
};

// Called once per condition evaluated or skipped, in order, before the next one is looked at.
using ConditionObserver = std::function<void(const ConditionTrace&)>;

// Compiles the address pattern "<([^<>]+)>$" (extended syntax), once per process. On failure logs
// "Quillsort: Unable to create email address regex: <code>: <text>" and returns false; later calls
// return the same answer without trying again. Any thread.
bool compileEmailAddressRegex();

// Whether the rule holds for the message: any-mode unless `match` is exactly "All conditions",
// stopping at the first deciding condition; a rule without conditions holds. With `forDisplay`,
// location conditions are skipped (neither hold nor fail). `observer`, when given, hears each
// condition looked at; a condition that raises is not reported.
[[nodiscard]] bool ruleMatchesMessage(const QuillsortRule& rule, const mailhost::Message& message,
                                      bool forDisplay, const ConditionObserver& observer = {});

// The conditions of every rule of a rule set, made ready once for many evaluations: each
// condition's kind, and for a text condition its lower-cased text, its comparison and, for a
// Header condition, which of the rule set's header names it reads. Evaluating with it answers,
// raises and logs exactly as ruleMatchesMessage on the rule itself.
// Requires: the rule set and its rules, conditions and lists are not changed while a plan made
// from them is in use (a loaded rule set is replaced as a whole, never changed in place).
// Constant after construction, so any number of threads may evaluate with one plan at once.
class QuillsortConditionPlan final {
 public:
  explicit QuillsortConditionPlan(const Quillsort& ruleSet);
  ~QuillsortConditionPlan();
  QuillsortConditionPlan(const QuillsortConditionPlan&) = delete;
  QuillsortConditionPlan& operator=(const QuillsortConditionPlan&) = delete;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *m_impl; }

 private:
  std::unique_ptr<const Impl> m_impl;
};

// What one run of the rules over a list of messages reads once and then reuses: the message's
// subject, senders, recipients, account and asked headers, each read from the host once per
// message and lower-cased once, and the run's date formatters. A value the host failed to give
// raises that same failure again at every use, and address-pattern failure lines are logged
// again at every use. Day, time, read-state and location conditions read the clock, the flags or
// the position afresh each time. One thread at a time.
// Requires: `plan` outlives the cache; each message stays alive and unchanged from
// startMessage until the next startMessage (the driver keeps the batch for the whole run).
class QuillsortConditionCache final {
 public:
  explicit QuillsortConditionCache(const QuillsortConditionPlan& plan);
  ~QuillsortConditionCache();
  QuillsortConditionCache(const QuillsortConditionCache&) = delete;
  QuillsortConditionCache& operator=(const QuillsortConditionCache&) = delete;

  // Forgets the values of the previous message; the next evaluations read `message`.
  void startMessage(const mailhost::Message& message);

  struct Impl;
  [[nodiscard]] Impl& impl() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

// ruleMatchesMessage for the rule at `ruleIndex` of the plan's rule set, on the message of the
// cache's last startMessage; the same answer, failures and log lines.
[[nodiscard]] bool ruleMatchesMessage(const QuillsortConditionPlan& plan, std::size_t ruleIndex,
                                      const mailhost::Message& message, bool forDisplay,
                                      QuillsortConditionCache& cache);

// The message's sender texts (`senders`, or `sender` alone on older generations), then its
// display text.
[[nodiscard]] std::vector<std::string> sendersOfMessage(const mailhost::Message& message);

// The To entries then the Cc entries; on older generations the To text, then the Cc text when it
// is not empty.
[[nodiscard]] std::vector<std::string> recipientsOfMessage(const mailhost::Message& message);

// For each element present on entry that ends with an address in angle brackets, appends the
// address without the brackets. A matcher error is logged ("Quillsort: Unable to execute email
// address regex: <code>: <text>") and the element skipped. Without a compiled pattern (compiling
// failed) nothing is appended.
void addEmailAddresses(std::vector<std::string>& list);
