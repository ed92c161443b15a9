#pragma once

// File operations that never lose a message or leave one half written: a copy is written under
// a temporary name, flushed to disk, and only then given its final name; a rename never replaces
// a file already there; and every folder that gained or lost a name is flushed so the change
// itself survives a crash. Any thread; each call works on its own files.
//
// A batch of renames need not flush its folders after each one: the overloads that take a
// FolderFlushes note the folders instead, and the caller flushes each of them once when the
// batch is done, before anything that relies on the batch being on disk. A crash before that
// flush may undo some of the batch's renames (a message is then back at its old name, never
// lost, since each rename is one step); a copy's content is flushed before its rename in either
// case.
//
// Failures throw platform::Exception("MaildirWriteError", "<what>: <path>: <system error>").

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace maildir {

// The folders whose names changed since they were last flushed. flush() flushes each once, and
// every folder that gained a name before the folder the name was taken from: were it the other
// way round, a crash between the two flushes could leave the message under neither name.
// One thread at a time.
class FolderFlushes {
 public:
  using FlushFolder = std::function<void(const std::filesystem::path& folder)>;

  // Flushes with fsync; a folder that is gone by then is skipped (its names went with it).
  FolderFlushes();
  // Flushes with `flushFolder` instead (tests watch the order with it).
  explicit FolderFlushes(FlushFolder flushFolder);

  // `to` gained a name that `from` lost (the same folder for a rename within one).
  void renamed(const std::filesystem::path& from, const std::filesystem::path& to);
  // `folder` gained or lost a name.
  void changed(const std::filesystem::path& folder);

  [[nodiscard]] bool empty() const { return m_folders.empty(); }

  // Flushes every noted folder once and forgets them all. Every folder is tried; the first
  // failure is thrown when they all were.
  void flush();

 private:
  std::size_t indexOf(const std::filesystem::path& folder);

  FlushFolder m_flushFolder;
  // In the order first noted.
  std::vector<std::filesystem::path> m_folders;
  // (from, to) as indexes into m_folders: `to` is flushed before `from`.
  std::vector<std::pair<std::size_t, std::size_t>> m_renames;
};

// Copies `source` to `temporary` (which must not exist), flushes it, gives it the source's
// modification time, renames it to `final` (which must not exist) and flushes the folder of
// `final`. On failure nothing is left at `temporary` or `final`, and `source` is untouched.
void copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& temporary,
                     const std::filesystem::path& final);
// The same, noting the folder of `final` in `later` instead of flushing it.
void copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& temporary,
                     const std::filesystem::path& final, FolderFlushes& later);

enum class RenameOutcome { Renamed, OtherFileSystem };

// Renames `from` to `to` without replacing a file at `to`, then flushes both folders. Answers
// OtherFileSystem, changing nothing, when the two are on different file systems.
RenameOutcome renameWithoutReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to);
// The same, noting both folders in `later` instead of flushing them.
RenameOutcome renameWithoutReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to, FolderFlushes& later);

// Writes `content` to a new file `path` (which must not exist), flushes it and its folder. On
// failure nothing is left at `path`.
void writeFileDurably(const std::filesystem::path& path, std::string_view content);

// Removes `path` and flushes its folder.
void removeDurably(const std::filesystem::path& path);

// Flushes `folder`, so the names added to it or removed from it are on disk.
void syncFolder(const std::filesystem::path& folder);

}  // namespace maildir
