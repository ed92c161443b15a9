#pragma once

// `quillsort demo [--folder DIR] [--keep] [--no-wait] [--pause SECONDS]`: shows the rules at work
// in one command. It makes a sandbox (DIR, which must be new or empty, or a new folder under
// $TMPDIR), puts a Maildir account "demo" and a sample rules file in it (demo_samples.h), runs
// `quillsort mail` on it in a child process, delivers the sample messages one by one as a
// delivery agent does, and after each one prints where the message is now and the host's log
// lines (batches, notifications). It ends with a summary of where each message ended up and how
// to look further. When the host serves the web mail view (it prints "Mail view: <URL>") and
// standard input is a terminal, the host keeps running and the view's URL is printed until
// Ctrl-C; otherwise, or with --no-wait, the host is stopped and the demo exits 0.
//
// Nothing is written outside the sandbox: HOME and the XDG folders of this process, and so of
// the host, point into it, so the host reads the sandbox's rules file and never the user's. A
// sandbox made under $TMPDIR is removed at the end unless --keep is given; a --folder one is
// kept. Runs on the command's main thread.

#include <CLI/CLI.hpp>

// Adds the `demo` command to `app`. A failure ends the program through CLI::RuntimeError with
// status 1, after a message on standard error.
void addDemoCommand(CLI::App& app);
