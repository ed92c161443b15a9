#pragma once

// The platform's log: one line per entry, no levels. By default a line goes to standard error;
// tests install a sink to capture lines (see testing/log_capture.h). Any thread may log; lines
// from different threads never interleave.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform {

using LogSink = std::function<void(std::string_view line)>;

// Writes one line. A line holding newlines is still one entry.
void log(std::string_view line);

// Formats with fmt and writes one line.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the sink and returns the previous one; an empty sink restores standard error.
LogSink setLogSink(LogSink sink);

}  // namespace platform
