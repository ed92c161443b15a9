#pragma once

// `quillsort mail`: runs the mail host (mail_host.h) over the Maildir accounts of the host
// configuration.
//   quillsort mail [--config FILE]   runs until SIGINT or SIGTERM, then finishes the batch under
//                                    way and exits 0; serves the web mail view on 127.0.0.1
//                                    (--port N, or any free port; --no-web for none) and prints
//                                    "Mail view: <opening URL>" once on standard output
//   quillsort mail --once            takes what is in the inboxes' new/ now, waits for the
//                                    batches' effects to settle and exits 0
// A configuration that cannot be read, an account without a Maildir inbox, a plug-in that does
// not load or a web view that cannot start ends the program with a message on standard error
// and exit status 1.
// Runs on the command's main thread, which becomes the host's main thread.

#include <CLI/CLI.hpp>

// Adds the `mail` command to `app`. A failure ends the program through CLI::RuntimeError with
// its exit status.
void addMailCommand(CLI::App& app);
