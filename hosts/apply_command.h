#pragma once

// `quillsort apply [--rules FILE] [--execute] [--config FILE] ACCOUNT`: runs the rules over the
// messages already delivered to an account's inbox (its cur/ folder), so rules written after the
// mail came can still sort it. The account is a Maildir account of the mail host's configuration
// (hosts/mail/maildir_config.h), named as there.
//
// Without --execute nothing is changed: it prints, for each message that a rule matches, the
// rules and the effects they ask for, then the totals. The library index is read from a
// temporary copy, so not even the index is written. With --execute it also carries out the
// changes to mailboxes, through the same results execution the mail host runs (flags, then
// copies, then moves, one library call per group), in bounded batches, and records them in the
// activity journal. Sounds, vibrations, notifications, commands and reminders are for mail as it
// arrives; apply reports them but never carries them out.
//
// Messages in the inbox's new/ are the mail host's arrivals still to be taken, and are left to
// it. A progress bar is drawn on standard error when it is a terminal and the inbox is large.
// Runs on the command's main thread.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

struct ApplyOptions {
  std::string account;
  std::string rulesPath;
  std::filesystem::path configPath;
  bool execute = false;
  // The journal file written with --execute.
  std::filesystem::path journalPath;
};

// Adds the `apply` command to `app`. A failure ends the program through CLI::RuntimeError with
// its exit status.
void addApplyCommand(CLI::App& app);

// Runs the rules as described above and returns the exit status: 0 when the rules ran (also when
// they are off, or some library calls failed, which the log lines on `err` name); 1 with a
// message on `err` when the configuration or the account cannot be used.
// Requires: no other mail library is in use by this process (one is installed for the call).
[[nodiscard]] int applyRules(const ApplyOptions& options, std::ostream& out, std::ostream& err);
