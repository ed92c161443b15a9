/*
 * Passes each line to the installed sink, or to standard error, under one lock.
 */
#include "platform/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void log(std::string_view line) {
  std::lock_guard lock(logMutex());
  if (currentSink()) {
    // Runs under the lock, so a sink must not call log() or setLogSink().
    currentSink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  return std::exchange(currentSink(), std::move(sink));
}

}  // namespace platform
