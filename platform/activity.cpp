#include "platform/activity.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace platform {
namespace {

struct SinkSlot {
  std::mutex mutex;
  ActivitySink sink;  // Guarded by mutex.
  std::atomic<bool> installed = false;
};

SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

}  // namespace

std::string_view activityKindText(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::RuleMatched:
      return "rule matched";
    case ActivityKind::FlagsSet:
      return "flags set";
    case ActivityKind::Copied:
      return "copied";
    case ActivityKind::Moved:
      return "moved";
    case ActivityKind::SoundPlayed:
      return "sound played";
    case ActivityKind::Vibrated:
      return "vibrated";
    case ActivityKind::AlertPosted:
      return "alert posted";
    case ActivityKind::CommandStarted:
      return "command started";
    case ActivityKind::ReminderScheduled:
      return "reminder scheduled";
  }
  return "unknown";
}

bool activityIsObserved() { return slot().installed.load(std::memory_order_acquire); }

void reportActivity(ActivityEvent event) {
  if (!activityIsObserved()) return;
  event.time = clock().now();
  // Held while the sink runs, so reports from several threads reach it one at a time and a sink
  // being replaced is not running.
  std::lock_guard lock(slot().mutex);
  if (slot().sink) slot().sink(event);
}

ActivitySink setActivitySink(ActivitySink sink) {
  std::lock_guard lock(slot().mutex);
  slot().installed.store(static_cast<bool>(sink), std::memory_order_release);
  return std::exchange(slot().sink, std::move(sink));
}

}  // namespace platform
