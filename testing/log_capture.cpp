/*
 * Swaps in a sink that stores each logged line under a mutex until the destructor puts the
 * displaced sink back.
 */
#include "testing/log_capture.h"

#include <utility>

namespace testing_support {

LogCapture::LogCapture() {
  m_previous = platform::setLogSink([this](std::string_view line) {
    std::lock_guard lock(m_mutex);
    m_lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { platform::setLogSink(std::move(m_previous)); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(m_mutex);
  // Returned as a copy, so callers read it without the lock.
  return m_lines;
}

void LogCapture::clear() {
  std::lock_guard lock(m_mutex);
  m_lines.clear();
}

}  // namespace testing_support
