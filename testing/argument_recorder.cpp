/*
 * Writes a shell script that records its arguments, and reads the records back. The script and
 * this class meet only in the folder: a run appears as a numbered file once complete, and
 * waitForRun and finishedRuns look for that name.
 */
#include "testing/argument_recorder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace testing_support {
namespace {

// Must match the name the script's last mv gives a record.
std::string recordPath(const std::string& folder, int run) {
  return folder + "/run-" + std::to_string(run);
}

}  // namespace

ArgumentRecorder::ArgumentRecorder(const std::string& scriptPath) {
  // mkdtemp overwrites the X characters in place, so the pattern must be a writable string and
  // afterwards holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "quillsort-args-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder";
    return;
  }
  m_folder = pattern;
  m_script = m_folder + "/" + scriptPath;
  // Not checked here: without the sub-folder the script cannot be opened, and the test of the
  // stream below reports it.
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(m_script).parent_path(), error);

  // Each run claims the next free number with mkdir (atomic), writes its record beside it and
  // renames it into place. printf '%s\0' keeps empty arguments and arguments with blanks or
  // newlines apart.
  std::ofstream script(m_script);
  script << "#!/bin/sh\n"
         << "folder='" << m_folder << "'\n"
         << "n=0\n"
         << "while ! mkdir \"$folder/claim-$n\" 2>/dev/null; do n=$((n+1)); done\n"
         << "printf '%s\\0' \"$0\" \"$@\" > \"$folder/partial-$n\"\n"
         << "mv \"$folder/partial-$n\" \"$folder/run-$n\"\n";
  // Closed before the check so that errors in the final flush count, and because Linux refuses to
  // execute a file still open for writing.
  script.close();
  if (!script || chmod(m_script.c_str(), 0700) != 0) {
    ADD_FAILURE() << "cannot write " << m_script;
  }
}

ArgumentRecorder::~ArgumentRecorder() {
  if (m_folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

std::optional<std::vector<std::string>> ArgumentRecorder::waitForRun(
    int run, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string path = recordPath(m_folder, run);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::string::size_type start = 0;
  // Each NUL ends an argument, so "a\0\0b\0" gives "a", an empty argument and "b".
  for (auto end = content.find('\0'); end != std::string::npos; end = content.find('\0', start)) {
    argv.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

int ArgumentRecorder::finishedRuns() const {
  // Counts up to the first number without a record, so runs count in the order of their claims.
  int runs = 0;
  while (std::filesystem::exists(recordPath(m_folder, runs))) ++runs;
  return runs;
}

}  // namespace testing_support
