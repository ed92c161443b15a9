#pragma once

// `quillsort rules`: reading a rules file from a terminal.
//   quillsort rules show [FILE]   prints the rules as a person reads them (default: the user's
//                                 rules file)
//   quillsort rules path          prints where the user's rules file lives
// Runs on the command's main thread. Account and mailbox names come from the mail library when
// one is installed; without one, labels show the stored URL texts.

#include <iosfwd>
#include <string>

#include <CLI/CLI.hpp>

// Adds the `rules` command and its subcommands to `app`. A failing subcommand ends the program
// through CLI::RuntimeError with its exit status.
void addRulesCommand(CLI::App& app);

// Prints the rules file at `path` to `out` and returns the exit status: 0 when it was printed
// or when there is no file (the rules are then off, and `out` says so); 1 with a message on
// `err` when the path is not a rules file (a folder, not a property list, or no dictionary).
[[nodiscard]] int showRules(const std::string& path, std::ostream& out, std::ostream& err);
