#pragma once

// Reads the header blocks of messages that are about to be asked for (the arrivals the watcher
// has just taken, before their batch is reported) on threads of its own, so that the batch
// thread finds them parsed instead of parsing each in turn.
//
// Threads: its workers start with it and end with it (the destructor waits for the message
// under way and drops the rest). request() and take() may be called from any thread.
// Guarantees: a summary it hands out is what readMessageSummary gave for the path when a worker
// read it; it holds at most `limit` messages, queued or parsed, dropping the oldest parsed ones
// (never handed out) first, and new requests when all are still queued.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hosts/mail/message_summary.h"

namespace maildir {

class SummaryPrefetcher final {
 public:
  SummaryPrefetcher(std::size_t threads, std::size_t limit);
  ~SummaryPrefetcher();
  SummaryPrefetcher(const SummaryPrefetcher&) = delete;
  SummaryPrefetcher& operator=(const SummaryPrefetcher&) = delete;

  // Asks for the summary of message `id`, whose file is `path`. Nothing happens when `id` is
  // already asked for or when the prefetcher is full.
  void request(std::uint32_t id, std::filesystem::path path);

  // The summary of `id` when it was asked for: waits while a worker reads it, and answers
  // nothing when no worker has started on it yet (reading it on the calling thread is as quick)
  // or it was never asked for or dropped. Each summary is handed out once.
  [[nodiscard]] std::shared_ptr<const MessageSummary> take(std::uint32_t id);

  // Probes: how many messages it holds (queued, being read or read), and how many are read.
  [[nodiscard]] std::size_t TEST_held();
  [[nodiscard]] std::size_t TEST_read();

 private:
  struct Entry {
    std::filesystem::path path;
    bool started = false;
    // Set once read.
    std::shared_ptr<const MessageSummary> summary;
  };

  void work();

  const std::size_t m_limit;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  std::unordered_map<std::uint32_t, Entry> m_entries;
  // IDs not started yet, in the order asked for.
  std::deque<std::uint32_t> m_queue;
  // IDs read and not handed out yet, oldest first.
  std::deque<std::uint32_t> m_parsed;
  std::vector<std::thread> m_workers;
};

}  // namespace maildir
