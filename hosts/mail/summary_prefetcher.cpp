#include "hosts/mail/summary_prefetcher.h"

#include <algorithm>
#include <utility>

namespace maildir {

SummaryPrefetcher::SummaryPrefetcher(std::size_t threads, std::size_t limit) : m_limit(limit) {
  for (std::size_t i = 0; i < threads; ++i) m_workers.emplace_back([this] { work(); });
}

SummaryPrefetcher::~SummaryPrefetcher() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  for (std::thread& worker : m_workers) worker.join();
}

void SummaryPrefetcher::request(std::uint32_t id, std::filesystem::path path) {
  {
    std::lock_guard lock(m_mutex);
    if (m_entries.contains(id)) return;
    if (m_entries.size() >= m_limit) {
      // Room is made from parsed summaries nobody asked for in time, never from queued ones:
      // those are the ones about to be read.
      if (m_parsed.empty()) return;
      m_entries.erase(m_parsed.front());
      m_parsed.pop_front();
    }
    m_entries.emplace(id, Entry{std::move(path), false, nullptr});
    m_queue.push_back(id);
  }
  m_changed.notify_one();
}

std::shared_ptr<const MessageSummary> SummaryPrefetcher::take(std::uint32_t id) {
  std::unique_lock lock(m_mutex);
  const auto found = m_entries.find(id);
  if (found == m_entries.end()) return nullptr;
  if (!found->second.started) {
    m_queue.erase(std::find(m_queue.begin(), m_queue.end(), id));
    m_entries.erase(found);
    return nullptr;
  }
  // Once read, the entry may make room for a request before this thread wakes up.
  m_changed.wait(lock, [&] {
    const auto entry = m_entries.find(id);
    return entry == m_entries.end() || entry->second.summary != nullptr;
  });
  const auto entry = m_entries.find(id);
  if (entry == m_entries.end()) return nullptr;
  auto summary = std::move(entry->second.summary);
  m_entries.erase(entry);
  m_parsed.erase(std::find(m_parsed.begin(), m_parsed.end(), id));
  return summary;
}

std::size_t SummaryPrefetcher::TEST_held() {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

std::size_t SummaryPrefetcher::TEST_read() {
  std::lock_guard lock(m_mutex);
  return m_parsed.size();
}

void SummaryPrefetcher::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
    if (m_stopping) return;
    const std::uint32_t id = m_queue.front();
    m_queue.pop_front();
    Entry& entry = m_entries.at(id);
    entry.started = true;
    const std::filesystem::path path = entry.path;
    lock.unlock();
    auto summary = std::make_shared<const MessageSummary>(readMessageSummary(path));
    lock.lock();
    // Entries that were started are erased only by take(), which waits for this one.
    m_entries.at(id).summary = std::move(summary);
    m_parsed.push_back(id);
    lock.unlock();
    m_changed.notify_all();
    lock.lock();
  }
}

}  // namespace maildir
