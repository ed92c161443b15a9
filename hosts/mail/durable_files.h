#pragma once

// File operations that never lose a message or leave one half written: a copy is written under
// a temporary name, flushed to disk, and only then given its final name; a rename never replaces
// a file already there; and every folder that gained or lost a name is flushed so the change
// itself survives a crash. Any thread; each call works on its own files.
//
// Failures throw platform::Exception("MaildirWriteError", "<what>: <path>: <system error>").

#include <filesystem>
#include <string_view>

namespace maildir {

// Copies `source` to `temporary` (which must not exist), flushes it, gives it the source's
// modification time, renames it to `final` (which must not exist) and flushes the folder of
// `final`. On failure nothing is left at `temporary` or `final`, and `source` is untouched.
void copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& temporary,
                     const std::filesystem::path& final);

enum class RenameOutcome { Renamed, OtherFileSystem };

// Renames `from` to `to` without replacing a file at `to`, then flushes both folders. Answers
// OtherFileSystem, changing nothing, when the two are on different file systems.
RenameOutcome renameWithoutReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Writes `content` to a new file `path` (which must not exist), flushes it and its folder. On
// failure nothing is left at `path`.
void writeFileDurably(const std::filesystem::path& path, std::string_view content);

// Removes `path` and flushes its folder.
void removeDurably(const std::filesystem::path& path);

// Flushes `folder`, so the names added to it or removed from it are on disk.
void syncFolder(const std::filesystem::path& folder);

}  // namespace maildir
