// Listing a mailbox of 10,000 messages, as the web view does on each page load: the first
// listing of a library (IDs from the index, no listing kept yet) and again with nothing changed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hosts/mail/maildir_library.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 10000;

// A Maildir "work" of kMessages messages (nine in ten in cur/), its index holding their IDs,
// and its folders last changed an hour ago, as a mailbox nobody wrote to lately.
class ListFixture {
 public:
  ListFixture() {
    m_root = fs::temp_directory_path() / ("quillsort-list-bench-" + std::to_string(::getpid()));
    fs::remove_all(m_root);
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(m_root / "work" / sub);
    for (int i = 0; i < kMessages; ++i) {
      char name[96];
      const bool arrived = i % 10 == 9;
      std::snprintf(name, sizeof name, "%s/17000%05d.M%06dP4242Q%d.bench%s",
                    arrived ? "new" : "cur", i, i, i, arrived ? "" : ":2,S");
      std::ofstream(m_root / "work" / name) << "Subject: message " << i << "\n\nBody.\n";
    }
    const timespec hourAgo{::time(nullptr) - 3600, 0};
    const timespec times[2] = {hourAgo, hourAgo};
    for (const char* sub : {"cur", "new"}) {
      ::utimensat(AT_FDCWD, (m_root / "work" / sub).c_str(), times, 0);
    }
    auto library = open();
    if (library->messagesIn(*inbox(*library)).size() != kMessages) std::abort();
  }
  ~ListFixture() { fs::remove_all(m_root); }
  ListFixture(const ListFixture&) = delete;
  ListFixture& operator=(const ListFixture&) = delete;

  [[nodiscard]] std::unique_ptr<maildir::MaildirLibrary> open() const {
    maildir::MaildirConfig config;
    maildir::AccountConfig work;
    work.name = "work";
    work.path = m_root / "work";
    config.accounts.push_back(std::move(work));
    config.indexPath = m_root / "library.sqlite";
    return std::make_unique<maildir::MaildirLibrary>(std::move(config));
  }

  [[nodiscard]] fs::path folder() const { return m_root / "work"; }

  static std::shared_ptr<mailhost::MailboxUid> inbox(const maildir::MaildirLibrary& library) {
    return library.mailAccounts().front()->primaryMailboxUid();
  }

 private:
  fs::path m_root;
};

ListFixture& fixture() {
  static ListFixture instance;
  return instance;
}

void checkCount(benchmark::State& state, std::size_t count) {
  if (count != kMessages) state.SkipWithError("wrong number of messages");
}

void BM_MaildirListCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto library = fixture().open();
    const auto inbox = ListFixture::inbox(*library);
    state.ResumeTiming();
    checkCount(state, library->messagesIn(*inbox).size());
    state.PauseTiming();
    library.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MaildirListCold)->Unit(benchmark::kMillisecond);

void BM_MaildirListUnchanged(benchmark::State& state) {
  auto library = fixture().open();
  const auto inbox = ListFixture::inbox(*library);
  checkCount(state, library->messagesIn(*inbox).size());
  for (auto _ : state) checkCount(state, library->messagesIn(*inbox).size());
}
BENCHMARK(BM_MaildirListUnchanged)->Unit(benchmark::kMillisecond);

// How long a call that needs the library's lock (as a batch does) waits while another thread
// keeps listing the folder as new mail keeps changing it (so no listing is kept): the waits at
// the 99th and 99.9th percentiles and the longest.
void BM_MaildirLockWaitDuringListings(benchmark::State& state) {
  auto library = fixture().open();
  const auto inbox = ListFixture::inbox(*library);
  const fs::path cur = fixture().folder() / "cur";
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done) {
      ::utimensat(AT_FDCWD, cur.c_str(), nullptr, 0);
      checkCount(state, library->messagesIn(*inbox).size());
    }
  });
  std::vector<double> waits;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    library->flushChanges();
    const std::chrono::duration<double, std::milli> waited =
        std::chrono::steady_clock::now() - start;
    waits.push_back(waited.count());
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
  }
  done = true;
  lister.join();
  std::sort(waits.begin(), waits.end());
  const auto at = [&](double share) {
    return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(share * (waits.size() - 1))];
  };
  state.counters["wait_p99_ms"] = at(0.99);
  state.counters["wait_p999_ms"] = at(0.999);
  state.counters["wait_max_ms"] = at(1.0);
}
BENCHMARK(BM_MaildirLockWaitDuringListings)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
