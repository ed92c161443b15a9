#pragma once

// Runs part of a test in another process: the test program starts itself again as a child,
// which runs a named role instead of the tests and exits with the role's result. Roles report
// lines back to the parent through a pipe of their own, so the child's test banners never mix
// with them. Use this for tests across real processes (notifications, message centres,
// credential checks); the child is a fresh program, so it shares no threads or locks with the
// parent.
//
// Threads: register roles at static-initialisation time with QUILLSORT_CHILD_ROLE; use a
// ChildProcess from one thread at a time. A child that runs longer than 30 seconds is ended by
// an alarm, so a broken role cannot hang the test run.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testing_support {

using ChildRole = std::function<int(const std::vector<std::string>& arguments)>;

// Registers `role` under `name`; returns true (so it can initialise a static).
bool registerChildRole(std::string name, ChildRole role);

// In a child: sends one line to the parent.
void reportToParent(std::string_view line);

class ChildProcess {
 public:
  // Starts this test program again as a child that runs `role` with `arguments`.
  // Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& role, const std::vector<std::string>& arguments);
  // Kills and reaps the child when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return m_pid; }

  // The next line the child reported, or nothing when it reported none within `timeout` or
  // ended.
  [[nodiscard]] std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  // Waits for the child to exit and gives its exit code; nothing when it did not exit within
  // `timeout` (it is then killed) or ended by a signal.
  [[nodiscard]] std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  pid_t m_pid = -1;
  int m_reportFd = -1;
  std::string m_buffer;
};

}  // namespace testing_support

// Registers a child role at namespace scope: QUILLSORT_CHILD_ROLE(observe, [](auto& args) {...}).
#define QUILLSORT_CHILD_ROLE(name, ...)                                \
  [[maybe_unused]] const bool quillsortChildRole_##name = /* NOLINT */ \
      ::testing_support::registerChildRole(#name, __VA_ARGS__)
