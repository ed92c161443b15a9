/*
 * Turns activity events into JSON lines, appends them to a file that is rotated by size, and reads
 * them back. installJournal() puts a Journal behind the process's activity sink; from then on each
 * event passes through journalLine(), a size check that may call rotate(), and one appending
 * write. The reading functions work from the path alone and take no lock. Writer and readers agree
 * on file names through rotatedPath(), where a higher number means older entries.
 */
#include "hosts/journal.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.h"

namespace journal {
namespace {

namespace fs = std::filesystem;

// Generation 0 is the current file itself; generation 2 of journal.jsonl is journal.jsonl.2.
std::filesystem::path rotatedPath(const fs::path& path, std::size_t generation) {
  if (generation == 0) return path;
  return fs::path(path.string() + "." + std::to_string(generation));
}

std::string timeText(platform::Clock::TimePoint time) {
  using namespace std::chrono;
  const auto milliseconds = duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  // Rounds down instead of towards zero, so the millisecond part stays between 0 and 999 even
  // before the epoch: -1 ms gives second -1 and 999 ms.
  const auto seconds = floor<std::chrono::seconds>(milliseconds);
  const std::time_t whole = seconds.count();
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     (milliseconds - seconds).count());
}

// Writes all of `line` with one append; false with errno set when it could not.
bool appendLine(const fs::path& path, const std::string& line) {
  // The mode applies only when this call creates the file. O_CLOEXEC keeps the descriptor from
  // being inherited by programs the host starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto written = ::write(fd, line.data(), line.size());
  // Saved at once, because close() may overwrite errno.
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (written != static_cast<ssize_t>(line.size())) {
    // A short write returns a count and sets no errno, so ENOSPC is supplied as the reason for the
    // caller to log.
    errno = written < 0 ? writeError : ENOSPC;
    return false;
  }
  return closed;
}

}  // namespace

fs::path defaultJournalPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative, empty or unset XDG_STATE_HOME falls through to HOME, and an unset or empty HOME to
  // the current folder.
  if (state && state[0] == '/') return fs::path(state) / "quillsort" / "journal.jsonl";
  const char* home = std::getenv("HOME");
  const fs::path base = home && home[0] != '\0' ? fs::path(home) : fs::path(".");
  return base / ".local" / "state" / "quillsort" / "journal.jsonl";
}

// Line breaks inside a text are escaped by the JSON writer, so an event stays on one line, which
// recentJournalLines() relies on.
std::string journalLine(const platform::ActivityEvent& event) {
  nlohmann::json line = {{"time", timeText(event.time)},
                         {"event", std::string(platform::activityKindText(event.kind))}};
  if (!event.rule.empty()) line["rule"] = event.rule;
  if (!event.detail.empty()) line["detail"] = event.detail;
  if (event.failure) line["failure"] = *event.failure;
  if (event.message) {
    nlohmann::json message = {{"description", event.message->description}};
    if (event.message->messageID) message["id"] = *event.message->messageID;
    if (event.message->subject) message["subject"] = *event.message->subject;
    if (event.message->sender) message["sender"] = *event.message->sender;
    if (event.message->mailbox) message["mailbox"] = *event.message->mailbox;
    line["message"] = std::move(message);
  }
  // Texts from messages are UTF-8 as the library reads them; anything else must not end the
  // mail host, so bad bytes become U+FFFD.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Journal::Journal(fs::path path, std::uintmax_t maxBytes, std::size_t files)
    : m_path(std::move(path)), m_maxBytes(maxBytes), m_files(files) {}

void Journal::rotate() {
  // Oldest first, so each rename moves onto a name that was just freed. A rename that fails
  // (the file is missing) is no problem: that generation simply does not exist.
  std::error_code ignored;
  // With 3 files: .2 is removed, .1 becomes .2, and the current file becomes .1. With 1 file the
  // current file itself is removed and the loop does not run.
  fs::remove(rotatedPath(m_path, m_files - 1), ignored);
  for (std::size_t generation = m_files - 1; generation > 0; --generation) {
    fs::rename(rotatedPath(m_path, generation - 1), rotatedPath(m_path, generation), ignored);
  }
}

void Journal::append(const platform::ActivityEvent& event) {
  // Formatted before the lock is taken, so threads wait only for the file work.
  const auto line = journalLine(event) + '\n';
  std::lock_guard lock(m_mutex);
  std::error_code error;
  if (m_path.has_parent_path()) {
    fs::create_directories(m_path.parent_path(), error);
    // Runs on each append, so a parent folder that existed before is also narrowed to its owner.
    if (!error) ::chmod(m_path.parent_path().c_str(), S_IRWXU);
  }
  const auto size = fs::file_size(m_path, error);
  // A missing file reports an error and is not rotated. An empty one is not either, so a single
  // line above the limit is still written. At a limit of 1000 with 900 bytes present, a line of
  // 100 fits and one of 101 rotates.
  if (!error && size > 0 && size + line.size() > m_maxBytes) rotate();
  if (appendLine(m_path, line)) {
    m_failing = false;
    return;
  }
  // Read before logging, which could change errno.
  const int why = errno;
  if (!m_failing) platform::logf("quillsort: journal: {}: {}", m_path.string(), std::strerror(why));
  m_failing = true;
}

void installJournal(const fs::path& path) {
  // Shared because the sink's function object must be copyable and a Journal, holding a mutex, is
  // not. The capture keeps it alive as long as the sink.
  auto journal = std::make_shared<Journal>(path);
  platform::setActivitySink(
      [journal](const platform::ActivityEvent& event) { journal->append(event); });
}

std::vector<fs::path> journalFiles(const fs::path& path, std::size_t files) {
  std::vector<fs::path> found;
  // Tests before decrementing, so 3 files visits 2, 1, 0 and the unsigned counter ends the loop
  // without a wrapped index being used.
  for (std::size_t generation = files; generation-- > 0;) {
    std::error_code error;
    const auto candidate = rotatedPath(path, generation);
    if (fs::is_regular_file(candidate, error)) found.push_back(candidate);
  }
  return found;
}

std::vector<std::string> recentJournalLines(const fs::path& path, std::size_t count) {
  std::deque<std::string> lines;
  for (const auto& file : journalFiles(path)) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      lines.push_back(std::move(line));
      // Drops the oldest line as soon as there is one too many, so at most `count` lines are kept
      // between reads, however long the files are.
      if (count > 0 && lines.size() > count) lines.pop_front();
    }
  }
  return {lines.begin(), lines.end()};
}

}  // namespace journal
