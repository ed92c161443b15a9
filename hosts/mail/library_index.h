#pragma once

// The library's index: one SQLite file that gives every message a library ID and keeps it across
// restarts, so a message link made yesterday still opens the message. A message is known by its
// mailbox URL text and its key (the Maildir unique name without ",U=", see maildir_name.h), so
// renames for flags keep the ID; the library re-keys a message it moves. IDs are never reused.
// The index also remembers each message's last known file name, to find it quickly by ID.
//
// Not thread-safe: the library calls it under its own lock. Several processes may share the
// file (SQLite locks it; a busy file is waited for up to two seconds).
// Every operation throws platform::Exception("MaildirIndexError", ...) when SQLite fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace maildir {

class LibraryIndex {
 public:
  struct Entry {
    std::uint32_t id = 0;
    std::string mailbox;
    std::string key;
    // Relative to the mailbox's folder: "cur/<name>" or "new/<name>".
    std::string file;
  };

  // Opens the index at `file`, creating it and its folder when missing.
  explicit LibraryIndex(const std::filesystem::path& file);
  ~LibraryIndex();
  LibraryIndex(const LibraryIndex&) = delete;
  LibraryIndex& operator=(const LibraryIndex&) = delete;

  // The ID of message `key` in `mailbox`, given now when it has none; records `file` as where it
  // is.
  std::uint32_t idFor(std::string_view mailbox, std::string_view key, std::string_view file);

  // A message file of a mailbox, for idsFor.
  struct Place {
    std::string_view key;
    std::string_view file;
  };

  // idFor for each of `places` (of one mailbox), in order, with one scan of the index for the
  // range of their keys instead of one lookup each: places in the order of their keys (or
  // nearly) are the fastest.
  std::vector<std::uint32_t> idsFor(std::string_view mailbox, const std::vector<Place>& places);

  // The entry of `id`, or nothing when no message has it.
  [[nodiscard]] std::optional<Entry> entry(std::uint32_t id) const;

  // Records that message `id` is now `key` in `mailbox`, at `file`. An entry that held that
  // place before (a message gone from there) is dropped.
  void relocate(std::uint32_t id, std::string_view mailbox, std::string_view key,
                std::string_view file);

  // Runs `work` in one transaction (much faster for many idFor calls); rolls back and rethrows
  // when it throws.
  void inTransaction(const std::function<void()>& work);

 private:
  // The compiled statement for `sql` (a literal), compiled on first use.
  sqlite3_stmt* prepared(const char* sql) const;

  sqlite3* m_db = nullptr;
  mutable std::unordered_map<const char*, sqlite3_stmt*> m_statements;
};

}  // namespace maildir
