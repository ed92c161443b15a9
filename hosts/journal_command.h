#pragma once

// `quillsort journal [-n N] [--file FILE]`: prints the most recent entries of the activity
// journal (hosts/journal.h) as a person reads them, oldest first, one line each:
//   2026-12-16 12:00:03Z  rule matched  "Invoices"  <message 3 "Invoice 7"> in maildir://a/INBOX
//   2026-12-16 12:00:03Z  moved  maildir://a/Work  <message 3 "Invoice 7"> in maildir://a/INBOX
// A line that is not a journal entry is shown as "(unreadable entry)". Runs on the command's
// main thread.

#include <cstddef>
#include <filesystem>
#include <iosfwd>

#include <CLI/CLI.hpp>

// Adds the `journal` command to `app`.
void addJournalCommand(CLI::App& app);

// Prints the last `count` entries (all when 0) of the journal at `path` to `out`. Returns 0; a
// journal that does not exist yet prints a line saying so.
[[nodiscard]] int showJournal(const std::filesystem::path& path, std::size_t count,
                              std::ostream& out);
