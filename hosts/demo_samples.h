#pragma once

// What `quillsort demo` puts in its sandbox: the account's folders, a rules file of mixed kinds,
// and the messages it delivers. Alex Morgan works at Northwind; Margaret Lin is the boss, Daniel
// Okafor a colleague. The rules move a newsletter by its List-Id header, flag mail from Margaret
// and notify about it, run the shipped sample command `log-message` for all Northwind mail,
// mark receipts read and move them, and highlight invoices. Pure; any thread.

#include <memory>
#include <string>
#include <vector>

#include "model/rule_set.h"

namespace demo {

// The sandbox's one account: its name (so its URL text is "maildir://demo") and display name.
inline constexpr const char* kAccountName = "demo";
inline constexpr const char* kAccountDisplayName = "Demo";
// The folders beside the inbox, made as Maildir++ folders.
inline const std::vector<std::string> kFolders = {"Work", "Newsletters", "Receipts", "Archive"};
// The stored path of the sample command the rules run; it appends one line to
// $HOME/quillsort-commands.log.
inline constexpr const char* kSampleCommand = "/usr/share/quillsort/commands/log-message";
inline constexpr const char* kCommandLogName = "quillsort-commands.log";

[[nodiscard]] std::shared_ptr<Quillsort> sampleRules();

struct SampleMessage {
  std::string from;  // the From header's text
  std::string subject;
  std::string messageID;  // without the angle brackets
  std::string text;       // the whole message, headers and body
};

// The messages in the order they are delivered; `date` is the text of their Date header.
[[nodiscard]] std::vector<SampleMessage> sampleMessages(const std::string& date);

}  // namespace demo
