#pragma once

// Captures the platform log's lines for the lifetime of the object and restores the previous
// sink afterwards. Lines may arrive from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
  platform::LogSink m_previous;
};

}  // namespace testing_support
