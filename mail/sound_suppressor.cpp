#include "mail/sound_suppressor.h"

#include <mutex>
#include <utility>

#include "platform/run_loop.h"

namespace {

class ConstructibleSoundSuppressor final : public QuillsortNewMailSoundSuppressor {
 public:
  explicit ConstructibleSoundSuppressor(std::chrono::steady_clock::duration maximumWait)
      : QuillsortNewMailSoundSuppressor(maximumWait) {}
};

struct InstalledSuppressor {
  std::mutex mutex;
  std::shared_ptr<QuillsortNewMailSoundSuppressor> suppressor =
      QuillsortNewMailSoundSuppressor::create();
};

InstalledSuppressor& installedSuppressor() {
  static InstalledSuppressor installed;
  return installed;
}

// Clears the bypass when the sound has been played, also when playing it raised.
class BypassScope {
 public:
  explicit BypassScope(std::atomic<bool>& bypass) : m_bypass(bypass) { m_bypass.store(true); }
  ~BypassScope() { m_bypass.store(false); }
  BypassScope(const BypassScope&) = delete;
  BypassScope& operator=(const BypassScope&) = delete;

 private:
  std::atomic<bool>& m_bypass;
};

}  // namespace

std::shared_ptr<QuillsortNewMailSoundSuppressor> QuillsortNewMailSoundSuppressor::create(
    std::chrono::steady_clock::duration maximumWait) {
  return std::make_shared<ConstructibleSoundSuppressor>(maximumWait);
}

QuillsortNewMailSoundSuppressor::QuillsortNewMailSoundSuppressor(
    std::chrono::steady_clock::duration maximumWait)
    : m_maximumWait(maximumWait) {}

void QuillsortNewMailSoundSuppressor::lock() {
  std::lock_guard held(m_condition);
  ++m_rulesThreads;
}

void QuillsortNewMailSoundSuppressor::unlock() {
  std::lock_guard held(m_condition);
  // Never below zero: a wrapped count would hold every later sound for the full wait.
  if (m_rulesThreads > 0) --m_rulesThreads;
  // Every waiting request decides now, not only one: a second request woken only by its own
  // deadline would play its sound minutes after the mail arrived.
  if (m_rulesThreads == 0) m_condition.broadcast();
}

void QuillsortNewMailSoundSuppressor::suppress() {
  std::lock_guard held(m_condition);
  m_suppress = true;
}

void QuillsortNewMailSoundSuppressor::newMailSoundRequested(PlayThroughHook playThroughHook,
                                                            const PlayReplaced& playReplaced) {
  if (bypass()) {
    playReplaced();
    return;
  }
  platform::performOnNewThread(
      [self = shared_from_this(), playThroughHook = std::move(playThroughHook)]() mutable {
        self->suppressSoundIfNecessary(std::move(playThroughHook));
      });
}

void QuillsortNewMailSoundSuppressor::suppressSoundIfNecessary(PlayThroughHook playThroughHook) {
  std::lock_guard held(m_condition);
  const auto deadline = std::chrono::steady_clock::now() + m_maximumWait;
  while (m_rulesThreads != 0) {
    // Past the deadline the decision is made with whatever the state is, even while rules still
    // run; an early wake-up re-tests the count.
    if (!m_condition.waitUntil(deadline)) break;
  }
  if (m_suppress) {
    m_suppress = false;
    return;
  }
  platform::performOnMainThread(
      [self = shared_from_this(), playThroughHook = std::move(playThroughHook)] {
        self->playNewMailSound(playThroughHook);
      },
      false);
}

void QuillsortNewMailSoundSuppressor::playNewMailSound(const PlayThroughHook& playThroughHook) {
  BypassScope playing(m_bypass);
  playThroughHook();
}

std::uint32_t QuillsortNewMailSoundSuppressor::rulesThreads() {
  std::lock_guard held(m_condition);
  return m_rulesThreads;
}

bool QuillsortNewMailSoundSuppressor::suppressionPending() {
  std::lock_guard held(m_condition);
  return m_suppress;
}

QuillsortNewMailSoundSuppressor& soundSuppressor() {
  // The holder keeps the installed suppressor alive until it is replaced, which only start-up
  // and tests do.
  auto& installed = installedSuppressor();
  std::lock_guard held(installed.mutex);
  return *installed.suppressor;
}

std::shared_ptr<QuillsortNewMailSoundSuppressor> setSoundSuppressor(
    std::shared_ptr<QuillsortNewMailSoundSuppressor> suppressor) {
  if (!suppressor) suppressor = QuillsortNewMailSoundSuppressor::create();
  auto& installed = installedSuppressor();
  std::lock_guard held(installed.mutex);
  return std::exchange(installed.suppressor, std::move(suppressor));
}
