#include "mail/repeat_result.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "mail/rule_result.h"
#include "model/helpers.h"
#include "platform/application.h"

namespace {

// Guards the active reminders and the timer, vibrate, sound and cmds of every reminder. Never
// held while vibrating, playing or launching, and never taken by the run loop while it holds its
// own lock, so it cannot deadlock with the loop.
std::mutex& repeatsLock() {
  static auto* const lock = new std::mutex();
  return *lock;
}

// Guarded by repeatsLock(). Kept for the life of the process.
std::vector<std::shared_ptr<QuillsortRepeatResult>>& activeList() {
  static auto* const list = new std::vector<std::shared_ptr<QuillsortRepeatResult>>();
  return *list;
}

}  // namespace

std::shared_ptr<QuillsortRepeatResult> QuillsortRepeatResult::initWithResult(
    const std::shared_ptr<const QuillsortRuleResult>& result, const mailhost::MessagePtr& message) {
  // The commands are prepared first: should reading the message fail, no active reminder has
  // yet given up its vibration or sound to a reminder that will never exist.
  Commands cmds;
  cmds.reserve(result->cmds().size());
  for (const auto& cmd : result->cmds()) {
    cmds.push_back(QuillsortCommandProcessor::initWithCmd(cmd, message));
  }
  std::shared_ptr<QuillsortRepeatResult> reminder(
      new QuillsortRepeatResult(result->repeatSeconds()));
  reminder->m_vibrate = result->vibrate();
  reminder->m_sound = result->sound();
  reminder->m_cmds = std::move(cmds);
  reminder->shareWithActiveRepeats();
  return reminder;
}

void QuillsortRepeatResult::shareWithActiveRepeats() {
  std::lock_guard lock(repeatsLock());
  for (const auto& active : activeList()) {
    // Each comparison sees the values as earlier comparisons left them.
    const bool sameSound = m_sound && active->m_sound && *m_sound == *active->m_sound;
    if (active->m_repeatSeconds > m_repeatSeconds) {
      // The new reminder repeats more often: it takes over.
      if (m_vibrate) active->m_vibrate = false;
      if (sameSound) active->m_sound.reset();
    } else {
      // The active one repeats as often or more often: it keeps what it has.
      if (active->m_vibrate) m_vibrate = false;
      if (sameSound) m_sound.reset();
    }
  }
}

bool QuillsortRepeatResult::hasNothingToDo() const {
  return !m_vibrate && !m_sound && m_cmds.empty();
}

void QuillsortRepeatResult::schedule() {
  // A reminder handed to the main thread just before the user came back to the application
  // would otherwise start after the cancelRepeats of becoming active and run on unchecked.
  if (platform::application().isForeground()) return;
  std::lock_guard lock(repeatsLock());
  if (hasNothingToDo()) return;
  // The timer's closure holds the reminder, as does the list; cancel drops the timer.
  m_timer = platform::RunLoop::main().scheduleRepeatingTimer(
      std::chrono::seconds(m_repeatSeconds), [self = shared_from_this()] { self->run(); });
  activeList().push_back(shared_from_this());
}

void QuillsortRepeatResult::run() {
  bool vibrate = false;
  std::optional<std::string> sound;
  Commands cmds;
  {
    std::lock_guard lock(repeatsLock());
    // Cancelled from another thread while this firing was on its way.
    if (!m_timer) return;
    if (hasNothingToDo()) {
      // A reminder that repeats more often has taken over everything this one did.
      m_timer->invalidate();
      m_timer.reset();
      std::erase(activeList(), shared_from_this());
      return;
    }
    vibrate = m_vibrate;
    sound = m_sound;
    cmds = m_cmds;
  }
  if (vibrate) doVibrate();
  if (sound) playSound(*sound);
  for (const auto& cmd : cmds) cmd->run();
}

void QuillsortRepeatResult::cancel() {
  std::lock_guard lock(repeatsLock());
  if (m_timer) m_timer->invalidate();
  m_timer.reset();
}

void QuillsortRepeatResult::cancelRepeats() {
  std::lock_guard lock(repeatsLock());
  for (const auto& reminder : activeList()) {
    if (reminder->m_timer) reminder->m_timer->invalidate();
    reminder->m_timer.reset();
  }
  activeList().clear();
}

std::vector<std::shared_ptr<QuillsortRepeatResult>> QuillsortRepeatResult::activeRepeats() {
  std::lock_guard lock(repeatsLock());
  return activeList();
}

std::shared_ptr<platform::Timer> QuillsortRepeatResult::timer() const {
  std::lock_guard lock(repeatsLock());
  return m_timer;
}

void QuillsortRepeatResult::setTimer(std::shared_ptr<platform::Timer> timer) {
  std::lock_guard lock(repeatsLock());
  m_timer = std::move(timer);
}

bool QuillsortRepeatResult::vibrate() const {
  std::lock_guard lock(repeatsLock());
  return m_vibrate;
}

void QuillsortRepeatResult::setVibrate(bool vibrate) {
  std::lock_guard lock(repeatsLock());
  m_vibrate = vibrate;
}

std::optional<std::string> QuillsortRepeatResult::sound() const {
  std::lock_guard lock(repeatsLock());
  return m_sound;
}

void QuillsortRepeatResult::setSound(std::optional<std::string> sound) {
  std::lock_guard lock(repeatsLock());
  m_sound = std::move(sound);
}

QuillsortRepeatResult::Commands QuillsortRepeatResult::cmds() const {
  std::lock_guard lock(repeatsLock());
  return m_cmds;
}

void QuillsortRepeatResult::setCmds(Commands cmds) {
  std::lock_guard lock(repeatsLock());
  m_cmds = std::move(cmds);
}
