#pragma once

// The activity journal: what the rules did to which message, kept so a person can find out why a
// message moved. Each activity report (platform/activity.h) becomes one JSON object on one line
// of a journal file, by default $XDG_STATE_HOME/quillsort/journal.jsonl (or
// ~/.local/state/quillsort/journal.jsonl):
//
//   {"time":"2026-12-16T12:00:03.120Z","event":"moved","detail":"maildir://a/Work",
//    "message":{"description":"<message 3 \"Invoice 7\">","id":"x@y","subject":"Invoice 7",
//               "sender":"Ann","mailbox":"maildir://a/INBOX"}}
//
// Keys with nothing to say are left out; "rule" names the rule of a "rule matched" entry and
// "failure" holds "<name>: <reason>" of an effect that failed. Event texts are those of
// platform::activityKindText and never change.
//
// Rotation: before a line would take the file past its size limit (1 MiB), the file becomes
// journal.jsonl.1, that one journal.jsonl.2, and so on; the oldest beyond the kept count (3 files
// in all) is removed. Each line is written with one append to a file opened for appending, so
// lines of several processes never interleave. Two processes rotating at the same moment may
// drop one rotated file early; no line that was written to the current file is torn.
//
// Writing never raises and never stops the mail: a journal that cannot be written logs one line
// ("quillsort: journal: <path>: <why>") and drops entries until a write succeeds again. The
// folder and files are made readable by the user only. Threads: any; appends are serialised.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/activity.h"

namespace journal {

inline constexpr std::uintmax_t kMaxJournalBytes = 1024 * 1024;
// The current file and the rotated ones together.
inline constexpr std::size_t kJournalFiles = 3;

// $XDG_STATE_HOME/quillsort/journal.jsonl when XDG_STATE_HOME is an absolute path, else
// ~/.local/state/quillsort/journal.jsonl.
[[nodiscard]] std::filesystem::path defaultJournalPath();

// The journal line (without its newline) of `event`.
[[nodiscard]] std::string journalLine(const platform::ActivityEvent& event);

class Journal {
 public:
  // Requires: maxBytes > 0 and files >= 1.
  explicit Journal(std::filesystem::path path, std::uintmax_t maxBytes = kMaxJournalBytes,
                   std::size_t files = kJournalFiles);

  // Appends the event's line, rotating first when needed. Never raises.
  void append(const platform::ActivityEvent& event);

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  void rotate();

  // Constant after construction.
  const std::filesystem::path m_path;
  const std::uintmax_t m_maxBytes;
  const std::size_t m_files;

  std::mutex m_mutex;
  bool m_failing = false;  // Guarded by m_mutex: a failure was logged and not yet followed by
                           // a successful write.
};

// Installs an activity sink that appends every report to the journal at `path`, for the rest of
// the process or until another sink is installed. The one call a host makes at start.
void installJournal(const std::filesystem::path& path = defaultJournalPath());

// The journal files at `path`, oldest first: the rotated ones that exist, then the current one.
[[nodiscard]] std::vector<std::filesystem::path> journalFiles(const std::filesystem::path& path,
                                                              std::size_t files = kJournalFiles);

// The last `count` lines of the journal at `path` (all when count is 0), oldest first.
[[nodiscard]] std::vector<std::string> recentJournalLines(const std::filesystem::path& path,
                                                          std::size_t count);

}  // namespace journal
