#pragma once

// `quillsort message [--json] [--header NAME]... FILE...`: shows what the rule conditions read
// from message files, so a person can see what Quillsort sees. For each file: the subject, the
// senders, the To and Cc entries, the sender's display name, the message ID and the values of
// each header named with --header. Plain output is a block of lines per file; --json prints one
// JSON object per file, one per line. The fields come from the Maildir library's header reading
// (hosts/mail/message_summary.h). Runs on the command's main thread.

#include <iosfwd>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

// Adds the `message` command to `app`. When a file cannot be read the program ends through
// CLI::RuntimeError with status 1, after the other files were shown.
void addMessageCommand(CLI::App& app);

// Why the message file at `path` could not be read, for a tool's error line after the reading
// failed: "no such file", "is a folder, not a message file", "is not a regular file", or
// "cannot be read" (with the system's reason when the file's type cannot be learnt).
[[nodiscard]] std::string whyUnreadable(const std::string& path);

// Shows the message files at `paths` on `out`, in order, with the values of the headers
// `headerNames` (ASCII case ignored). Returns 0 when every file was shown; a file that cannot be
// read gets a line on `err`, nothing on `out`, and makes the status 1.
[[nodiscard]] int showMessages(const std::vector<std::string>& paths,
                               const std::vector<std::string>& headerNames, bool json,
                               std::ostream& out, std::ostream& err);
