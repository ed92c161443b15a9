#pragma once

// The per-user folder where the cross-process services of one user on this machine meet: the
// notification centre's observer sockets and the message centres' sockets live there. Since
// anyone who can enter it can talk to those sockets, it must belong to the user and be closed
// to everyone else.
//
// Threads: any thread. The folder in use is process-wide; set it at start-up (hosts) or at the
// start of a test, before the services that use it are made.

#include <string>

namespace platform {

// The folder in use: the one set by setRuntimeFolder; otherwise "$XDG_RUNTIME_DIR/quillsort"
// when that variable names an absolute path; otherwise "/tmp/quillsort-<uid>".
[[nodiscard]] std::string runtimeFolder();

// Host and tests: use `path` from now on; an empty path restores the default. Services made
// before the call keep the folder they were made with.
void setRuntimeFolder(std::string path);

// Makes `path` safe to meet in: creates it with mode 0700 when it is missing (its parent must
// exist), and removes any group or other permissions it has. Throws platform::Exception
// "NSFileWriteNoPermissionError" when `path` is a symbolic link, not a folder, or not owned by
// the effective user, and "NSFileWriteUnknownError" when it cannot be created or checked.
void prepareRuntimeFolder(const std::string& path);

}  // namespace platform
