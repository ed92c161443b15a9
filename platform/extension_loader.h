#pragma once

// Loads extension libraries into a host at start. Each library is a shared library exporting the
// load-time entry of platform/extension_entry.h; the loader loads it, looks the entry up and
// calls it once, on the calling thread. A library that cannot be loaded, lacks the entry or
// whose entry fails costs one log line, and the host goes on without it.
//
// Threads: meant for the host's start-up thread; calls from several threads are safe and load
// each library once. Libraries are never unloaded, since the operations they install stay in
// the hooking runtime for the life of the process.

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Loads the library at `path` (a path with at least one "/"; bare names are not searched for)
// and runs its entry. Returns whether the library is loaded and its entry returned normally.
// A library loaded before is not run again; the answer is then that of its first load. Never throws
// for a failing library: a failure logs "Extension loader: <path>: <what went wrong>", and when the
// entry throws the library stays loaded, since it may already have installed operations.
bool loadExtension(const std::string& path);

// Loads each library in order through loadExtension; returns how many loaded.
std::size_t loadExtensions(const std::vector<std::string>& paths);

}  // namespace platform
