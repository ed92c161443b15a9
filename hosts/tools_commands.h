#pragma once

// The terminal tools that run the rules in this process: `quillsort check` (check_command.h),
// `quillsort apply` (apply_command.h) and `quillsort journal` (journal_command.h).

#include <CLI/CLI.hpp>

// Adds the three commands to `app`.
void addToolCommands(CLI::App& app);
