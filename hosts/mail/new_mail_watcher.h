#pragma once

// The new-mail watcher: the mail host's library thread. It watches the new/ folder of each
// inbox it is given with inotify, gathers arrivals into batches, takes each arrival from new/ to
// cur/ (keeping its library ID) and hands each batch to a report function, on its own thread,
// never the main one.
//
// Gathering: an arrival after an idle time is taken as soon as arrivals stop for a few
// milliseconds (`quietPeriod`), so one message is reported at once and a burst that a delivery
// agent writes in one go still becomes one batch. While arrivals keep coming, the first of them
// waits no longer than `longestWait`, and a batch is taken at once when `largestBatch` arrivals
// wait. A batch holds at most `largestBatch` messages, so a burst of thousands is reported as
// several bounded batches. Batches are reported one after the other, never two at once: what
// arrives while one is being reported joins the next, which is taken right after it when those
// arrivals have waited long enough.
// Arrivals are what a delivery agent leaves in new/: a file renamed into it, or a file written
// there directly once it is closed. A file created in new/ and not closed (a delivery agent
// still writing) is left alone until it is closed, or until it has seen no change for
// `writingGrace` (files linked into new/ are never "closed"). When the watcher starts it first
// takes what is already in new/: messages that arrived while the host was down.
//
// Guarantees: each message file is reported at most once by one watcher, since it is taken to
// cur/ before it is reported; a message that cannot be taken (another program took it first)
// is logged and left out. The takes reach the disk with the library's next flag change, copy or
// move, or else once no arrival waits: a crash of the machine before that may put a message
// back in new/, to be reported again after the restart. A message is never removed or rewritten
// by the watcher. When the watcher stops, the batch under way is finished and whatever is still
// in new/ stays there for the next start.
//
// Threads: construct, start, stop and join from one controlling thread; stop() may also be
// called from any other thread. takeAll() runs on the calling thread and must not run while the
// watcher's own thread runs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "hosts/mail/maildir_library.h"
#include "mail/host/mail_library.h"

namespace mail_host {

struct WatcherSettings {
  std::chrono::milliseconds quietPeriod{5};
  std::chrono::milliseconds longestWait{20};
  std::size_t largestBatch = 500;
  std::chrono::milliseconds writingGrace{2000};
};

// When the arrivals seen so far are to be taken as a batch (see "Gathering" above). It only
// decides; the watcher tells it the times, so the rules can be checked without waiting. One
// thread at a time.
class ArrivalGrouping final {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ArrivalGrouping(const WatcherSettings& settings) : m_settings(settings) {}

  // `count` arrivals were seen at `seenAt`. `since` is the earliest they can have come: `seenAt`
  // for arrivals the watcher was waiting for, the start of the batch under way for those that
  // came while it was being reported.
  void arrived(std::size_t count, Clock::time_point since, Clock::time_point seenAt);
  // Whether arrivals wait to be taken.
  [[nodiscard]] bool waiting() const { return m_count > 0; }
  // Whether the waiting arrivals are to be taken now.
  [[nodiscard]] bool isDue(Clock::time_point now) const;
  // When they are to be taken if nothing more arrives; nothing when none waits.
  [[nodiscard]] std::optional<Clock::time_point> dueAt() const;
  // The waiting arrivals were taken.
  void taken() { m_count = 0; }

 private:
  const WatcherSettings m_settings;
  std::size_t m_count = 0;
  Clock::time_point m_first{};
  Clock::time_point m_last{};
};

class NewMailWatcher final {
 public:
  // Called with each batch (never empty) on the thread that takes it. What it throws is logged
  // and the watcher goes on with the next batch.
  using Report = std::function<void(const mailhost::Batch& batch)>;

  NewMailWatcher(std::shared_ptr<maildir::MaildirLibrary> library,
                 std::vector<std::shared_ptr<maildir::MaildirMailbox>> inboxes, Report report,
                 WatcherSettings settings = {});
  // Stops and joins the thread.
  ~NewMailWatcher();
  NewMailWatcher(const NewMailWatcher&) = delete;
  NewMailWatcher& operator=(const NewMailWatcher&) = delete;

  // Takes what is in every inbox's new/ now and reports it in batches; returns how many
  // messages were reported. Stops early, between batches, once stop() was called.
  std::size_t takeAll();

  // Starts the watcher's thread: it sets up the watches, takes what is already there, then
  // reports arrivals until stop(). `onStopped`, when given, runs on that thread as it ends.
  // Folders that cannot be watched are logged and left out.
  void start(std::function<void()> onStopped = {});
  // Asks the thread to end after the batch under way; returns at once. Any thread.
  void stop();
  // Waits for the thread to end (nothing when it was never started).
  void join();

  // Probe: the number of batches reported so far.
  [[nodiscard]] std::size_t batchCount() const { return m_batches; }

 private:
  class Watches;

  void watch();
  // Takes and reports the arrivals of inbox `index`, leaving out the files named in `skip`.
  std::size_t takeArrivals(std::size_t index, const std::vector<std::string>& skip);
  void reportBatch(mailhost::MessageList messages);
  // Flushes the folders the takes changed; a failure is logged.
  void flushTakes();

  // Constant after construction.
  const std::shared_ptr<maildir::MaildirLibrary> m_library;
  const std::vector<std::shared_ptr<maildir::MaildirMailbox>> m_inboxes;
  const Report m_report;
  const WatcherSettings m_settings;
  const int m_wakeFd;

  std::atomic<bool> m_stopRequested{false};
  std::atomic<std::size_t> m_batches{0};
  std::function<void()> m_onStopped;
  std::thread m_thread;
};

}  // namespace mail_host
