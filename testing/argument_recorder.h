#pragma once

// A program for tests that records how it was started: a small shell script in a fresh temporary
// folder that writes its argv[0] and every argument, NUL-separated, to a file next to it and
// then exits. Tests start it (directly or through code under test) and read back exactly what
// the child received, empty arguments and leading "-" included. The script ignores its input
// and reads no options itself. Used on the test's thread; the child may run on any.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ArgumentRecorder {
 public:
  // Creates the folder and the executable script at `scriptPath` within it (sub-folders are
  // made). Fails the current test (and leaves path() unusable) when that is not possible.
  explicit ArgumentRecorder(const std::string& scriptPath = "record-arguments");
  // Removes the folder.
  ~ArgumentRecorder();
  ArgumentRecorder(const ArgumentRecorder&) = delete;
  ArgumentRecorder& operator=(const ArgumentRecorder&) = delete;

  // The full path of the executable script.
  [[nodiscard]] const std::string& path() const { return m_script; }
  // The folder holding it; other files may be put there for the test.
  [[nodiscard]] const std::string& folder() const { return m_folder; }

  // Waits up to `timeout` for a run to finish and returns argv of the `run`-th run (0 first):
  // argv[0] then the arguments; nothing if it has not finished in time. Each run writes its
  // record to a file of its own and renames it into place when complete, so a record is never
  // read half-written.
  [[nodiscard]] std::optional<std::vector<std::string>> waitForRun(
      int run, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The number of runs finished so far.
  [[nodiscard]] int finishedRuns() const;

 private:
  std::string m_folder;
  std::string m_script;
};

}  // namespace testing_support
