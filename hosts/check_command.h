#pragma once

// `quillsort check [--rules FILE] MESSAGE...`: tries the rules on message files and says why
// each rule does or does not match, without carrying anything out. Each file is read as a
// message that has just arrived in the inbox of the account "maildir://check"
// (check_library.h). For each message it prints every enabled rule with each condition it looked
// at (the outcome, the message-side values, the condition-side text and the comparison, the
// current time or day where one was read; location conditions are skipped), whether the rule
// matched or failed, the rules that matched, and the merged effects. Nothing is written to disk.
// Runs on the command's main thread.

#include <iosfwd>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

// Adds the `check` command to `app`. When a file cannot be read the program ends through
// CLI::RuntimeError with status 1, after the other files were checked.
void addCheckCommand(CLI::App& app);

// Checks the message files at `paths` against the rules file at `rulesPath` and prints the
// explanations to `out`. Returns 0 when every file was checked; a file that cannot be read gets
// a line on `err` and makes the status 1. A missing or unreadable rules file gives rules that
// are off, as the mail host reads it; `out` says so.
// Requires: no other mail library is in use by this process (one is installed for the call).
[[nodiscard]] int checkMessages(const std::string& rulesPath, const std::vector<std::string>& paths,
                                std::ostream& out, std::ostream& err);
