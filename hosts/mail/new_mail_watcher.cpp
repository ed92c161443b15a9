#include "hosts/mail/new_mail_watcher.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/exception.h"
#include "platform/log.h"

namespace mail_host {

namespace {

using Clock = std::chrono::steady_clock;

// Everything a file can do in new/ that matters: arriving (renamed in, or closed after writing),
// being created (and perhaps still written), changing, and leaving.
constexpr std::uint32_t kWatchMask =
    IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

}  // namespace

// The inotify instance and one watch per inbox's new/ folder.
class NewMailWatcher::Watches {
 public:
  explicit Watches(const std::vector<std::shared_ptr<maildir::MaildirMailbox>>& inboxes)
      : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd < 0) {
      platform::logf("quillsort mail: cannot watch for new mail: {}", std::strerror(errno));
      return;
    }
    for (std::size_t index = 0; index < inboxes.size(); ++index) {
      const auto folder = inboxes[index]->folderPath() / "new";
      const int wd = ::inotify_add_watch(m_fd, folder.c_str(), kWatchMask);
      if (wd < 0) {
        platform::logf("quillsort mail: cannot watch {}: {}", folder.string(),
                       std::strerror(errno));
        continue;
      }
      m_inboxOfWatch[wd] = index;
    }
  }
  ~Watches() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;

  [[nodiscard]] int fd() const { return m_fd; }

  struct Event {
    std::size_t inbox = 0;
    std::uint32_t mask = 0;
    std::string name;
  };

  // The events queued now; an overflow of the kernel's queue comes as one event with
  // IN_Q_OVERFLOW for every inbox.
  [[nodiscard]] std::vector<Event> read(std::size_t inboxCount) {
    std::vector<Event> events;
    alignas(inotify_event) std::array<char, 16384> buffer{};
    for (;;) {
      const ssize_t length = ::read(m_fd, buffer.data(), buffer.size());
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          for (std::size_t index = 0; index < inboxCount; ++index) {
            events.push_back({index, IN_Q_OVERFLOW, {}});
          }
          continue;
        }
        const auto found = m_inboxOfWatch.find(event->wd);
        if (found == m_inboxOfWatch.end()) continue;
        if (event->mask & IN_IGNORED) {
          platform::logf("quillsort mail: stopped watching inbox {}: its new/ folder is gone",
                         found->second);
          m_inboxOfWatch.erase(found);
          continue;
        }
        if ((event->mask & IN_ISDIR) || event->len == 0) continue;
        events.push_back({found->second, event->mask, std::string(event->name)});
      }
    }
    return events;
  }

 private:
  const int m_fd;
  std::map<int, std::size_t> m_inboxOfWatch;
};

void ArrivalGrouping::arrived(std::size_t count, Clock::time_point since,
                              Clock::time_point seenAt) {
  if (count == 0) return;
  if (m_count == 0 || since < m_first) m_first = since;
  if (m_count == 0 || seenAt > m_last) m_last = seenAt;
  m_count += count;
}

bool ArrivalGrouping::isDue(Clock::time_point now) const {
  const auto due = dueAt();
  return due && now >= *due;
}

std::optional<ArrivalGrouping::Clock::time_point> ArrivalGrouping::dueAt() const {
  if (m_count == 0) return std::nullopt;
  if (m_count >= m_settings.largestBatch) return m_first;
  return std::min(m_last + m_settings.quietPeriod, m_first + m_settings.longestWait);
}

NewMailWatcher::NewMailWatcher(std::shared_ptr<maildir::MaildirLibrary> library,
                               std::vector<std::shared_ptr<maildir::MaildirMailbox>> inboxes,
                               Report report, WatcherSettings settings)
    : m_library(std::move(library)),
      m_inboxes(std::move(inboxes)),
      m_report(std::move(report)),
      m_settings(settings),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NewMailWatcher::~NewMailWatcher() {
  stop();
  join();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

std::size_t NewMailWatcher::takeAll() {
  std::size_t taken = 0;
  for (std::size_t index = 0; index < m_inboxes.size() && !m_stopRequested; ++index) {
    taken += takeArrivals(index, {});
  }
  return taken;
}

void NewMailWatcher::start(std::function<void()> onStopped) {
  if (m_thread.joinable()) return;
  m_onStopped = std::move(onStopped);
  m_thread = std::thread([this] { watch(); });
}

void NewMailWatcher::stop() {
  m_stopRequested = true;
  if (m_wakeFd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
  }
}

void NewMailWatcher::join() {
  if (m_thread.joinable()) m_thread.join();
}

std::size_t NewMailWatcher::takeArrivals(std::size_t index, const std::vector<std::string>& skip) {
  std::vector<std::shared_ptr<maildir::MaildirMessage>> arrivals;
  try {
    arrivals = m_library->newMessages(*m_inboxes[index]);
  } catch (const platform::Exception& failure) {
    platform::logf("quillsort mail: cannot list {}: {}: {}", m_inboxes[index]->description(),
                   failure.name(), failure.reason());
    return 0;
  }
  std::size_t reported = 0;
  mailhost::MessageList batch;
  for (const auto& message : arrivals) {
    if (m_stopRequested) break;
    if (!skip.empty()) {
      const auto file = message->filePath();
      if (file && std::find(skip.begin(), skip.end(), file->filename().string()) != skip.end()) {
        continue;
      }
    }
    try {
      m_library->takeNewMessage(*message);
    } catch (const platform::Exception& failure) {
      // Another program took or removed it between the listing and now: not ours to report.
      platform::logf("quillsort mail: cannot take {}: {}: {}", message->description(),
                     failure.name(), failure.reason());
      continue;
    }
    batch.push_back(message);
    if (batch.size() == m_settings.largestBatch) {
      reported += batch.size();
      reportBatch(std::exchange(batch, {}));
    }
  }
  if (!batch.empty()) {
    reported += batch.size();
    reportBatch(std::move(batch));
  }
  return reported;
}

void NewMailWatcher::flushTakes() {
  try {
    m_library->flushChanges();
  } catch (const platform::Exception& failure) {
    platform::logf("quillsort mail: cannot flush the arrivals taken to cur/: {}: {}",
                   failure.name(), failure.reason());
  }
}

void NewMailWatcher::reportBatch(mailhost::MessageList messages) {
  const auto batch = std::make_shared<const mailhost::MessageList>(std::move(messages));
  ++m_batches;
  // One batch must not end the library thread: whatever passes out of the report is logged here
  // and the next batch is taken as usual.
  try {
    m_report(batch);
  } catch (const platform::Exception& failure) {
    platform::logf("quillsort mail: a batch of {} messages failed: {}: {}", batch->size(),
                   failure.name(), failure.reason());
  } catch (const std::exception& failure) {
    platform::logf("quillsort mail: a batch of {} messages failed: {}", batch->size(),
                   failure.what());
  }
}

void NewMailWatcher::watch() {
  Watches watches(m_inboxes);
  bool unflushed = takeAll() > 0;

  // Per inbox: whether arrivals wait to be taken, and the files still being written (with the
  // time they last changed).
  std::vector<bool> pending(m_inboxes.size(), false);
  std::vector<std::map<std::string, Clock::time_point>> writing(m_inboxes.size());
  ArrivalGrouping grouping(m_settings);

  // Notes what `events` say, seen at `seenAt` and come no earlier than `since`.
  const auto note = [&](const std::vector<Watches::Event>& events, Clock::time_point since,
                        Clock::time_point seenAt) {
    std::size_t arrivals = 0;
    for (const auto& event : events) {
      auto& files = writing[event.inbox];
      bool arrived = false;
      if (event.mask & IN_Q_OVERFLOW) {
        arrived = true;
      } else if (event.mask & IN_CREATE) {
        files[event.name] = seenAt;
      } else if (event.mask & IN_MODIFY) {
        if (const auto found = files.find(event.name); found != files.end()) {
          found->second = seenAt;
        }
      } else if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        files.erase(event.name);
        arrived = true;
      } else if (event.mask & (IN_MOVED_FROM | IN_DELETE)) {
        files.erase(event.name);
      }
      if (!arrived) continue;
      pending[event.inbox] = true;
      ++arrivals;
    }
    grouping.arrived(arrivals, since, seenAt);
  };

  while (!m_stopRequested) {
    const auto now = Clock::now();
    // Files that have been quiet for the grace period count as arrived, and have waited long
    // enough already.
    for (std::size_t index = 0; index < writing.size(); ++index) {
      for (auto entry = writing[index].begin(); entry != writing[index].end();) {
        if (now - entry->second < m_settings.writingGrace) {
          ++entry;
          continue;
        }
        grouping.arrived(1, entry->second, entry->second);
        entry = writing[index].erase(entry);
        pending[index] = true;
      }
    }

    if (grouping.isDue(now)) {
      grouping.taken();
      for (std::size_t index = 0; index < m_inboxes.size() && !m_stopRequested; ++index) {
        if (!pending[index]) continue;
        pending[index] = false;
        std::vector<std::string> skip;
        for (const auto& [name, changed] : writing[index]) skip.push_back(name);
        if (takeArrivals(index, skip) > 0) unflushed = true;
      }
      // What is seen now came while the batches were being reported, as early as when they were
      // taken: it counts as waiting since then, so when reporting took longer than the longest
      // wait the next batch follows at once.
      note(watches.read(m_inboxes.size()), now, Clock::now());
      continue;
    }
    // The takes are flushed to disk with the next flag change, copy or move; when no batch asks
    // for one, they are flushed once nothing waits any more, so that they outlast a crash of the
    // machine while the host is idle, and the flush never holds up a batch.
    if (unflushed && !grouping.waiting()) {
      unflushed = false;
      flushTakes();
      continue;
    }

    // Sleep until the next event, the moment the waiting arrivals are due, or the end of a
    // writing file's grace period.
    std::optional<Clock::time_point> wakeAt = grouping.dueAt();
    for (const auto& files : writing) {
      for (const auto& [name, changed] : files) {
        const auto due = changed + m_settings.writingGrace;
        if (!wakeAt || due < *wakeAt) wakeAt = due;
      }
    }
    int timeoutMilliseconds = -1;
    if (wakeAt) {
      // Rounded up, so the wait never ends just before the moment and spins.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
      timeoutMilliseconds = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    std::array<pollfd, 2> fds{{{watches.fd(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), timeoutMilliseconds) < 0 && errno != EINTR) {
      platform::logf("quillsort mail: waiting for new mail failed: {}", std::strerror(errno));
      break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const auto seenAt = Clock::now();
    note(watches.read(m_inboxes.size()), seenAt, seenAt);
  }
  if (m_onStopped) m_onStopped();
}

}  // namespace mail_host
