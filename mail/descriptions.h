#pragma once

// The texts by which the mail extension's log lines show the objects they name, and the one
// writer of its failure lines. Host objects print their own description; records and lists get
// short readable forms:
//   rule set     {enabled = 1; rules = ("Invoices", "Boss")}, or (null)
//   rule         "Invoices" (its name in quotes)
//   action       "Mark as read" (its kind in quotes)
//   flags        {MessageIsFlagged = 1; MessageIsRead = 0}
//   message list (<message a>, <message b>)
// Pure functions of their arguments; any thread.

#include <memory>
#include <string>
#include <string_view>

#include "mail/host/mail_library.h"
#include "platform/exception.h"

class Quillsort;
class QuillsortAction;
class QuillsortRule;

// A host object's own description; "(null)" for nothing.
[[nodiscard]] std::string describe(const mailhost::Described* object);
template <typename Host>
[[nodiscard]] std::string describe(const std::shared_ptr<Host>& object) {
  return describe(static_cast<const mailhost::Described*>(object.get()));
}

// "(null)" for nothing.
[[nodiscard]] std::string describe(const Quillsort* ruleSet);
[[nodiscard]] std::string describe(const QuillsortRule& rule);
[[nodiscard]] std::string describe(const QuillsortAction& action);
[[nodiscard]] std::string describe(const mailhost::FlagDictionary& flags);
[[nodiscard]] std::string describe(const mailhost::MessageList& messages);

// Logs "Quillsort: <what>: <name>: <reason>", the line of every per-item failure handler.
void logFailure(std::string_view what, const platform::Exception& failure);
