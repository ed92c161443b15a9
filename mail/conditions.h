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

#include <string>
#include <vector>

#include "mail/host/mail_library.h"

class QuillsortRule;

// Compiles the address pattern "<([^<>]+)>$" (extended syntax), once per process. On failure logs
// "Quillsort: Unable to create email address regex: <code>: <text>" and returns false; later calls
// return the same answer without trying again. Any thread.
bool compileEmailAddressRegex();

// Whether the rule holds for the message: any-mode unless `match` is exactly "All conditions",
// stopping at the first deciding condition; a rule without conditions holds. With `forDisplay`,
// location conditions are skipped (neither hold nor fail).
[[nodiscard]] bool ruleMatchesMessage(const QuillsortRule& rule, const mailhost::Message& message,
                                      bool forDisplay);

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
