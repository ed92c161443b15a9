#include "platform/clock.h"

#include <atomic>
#include <utility>

namespace platform {
namespace {

std::shared_ptr<const Clock> systemClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::atomic<std::shared_ptr<const Clock>>& installedClock() {
  static std::atomic<std::shared_ptr<const Clock>> clock{systemClock()};
  return clock;
}

}  // namespace

const Clock& clock() {
  // The installed clock is kept alive by the process-wide holder until it is replaced, which
  // only start-up and tests do while no other thread reads it.
  return *installedClock().load();
}

std::shared_ptr<const Clock> setClock(std::shared_ptr<const Clock> clock) {
  if (!clock) clock = systemClock();
  return installedClock().exchange(std::move(clock));
}

}  // namespace platform
