#pragma once

// Shared by the tests of the terminal tools: running the built command with a chosen home and
// state folder, and a snapshot of a folder tree (paths, kinds and file contents) to show that a
// command left it exactly as it was.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <sys/wait.h>

#include "testing/temp_folder.h"

namespace tools_test {

namespace fs = std::filesystem;

inline const std::string kCommand = QUILLSORT_BINARY_DIR "/bin/quillsort";
inline const std::string kHostsData = QUILLSORT_SOURCE_DIR "/hosts/testdata/";

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder for one test, removed with everything in it when the test ends.
class TemporaryFolder {
 public:
  [[nodiscard]] fs::path path() const { return m_folder.path(); }

 private:
  testing_support::TempFolder m_folder;
};

// Runs the command with `arguments` (already quoted for the shell) after the shell variable
// assignments in `environment` (none: the test's own environment), and gives its exit status
// (-1 when it did not exit normally) and what it wrote to stdout and stderr.
inline Run runWithEnvironment(const std::string& environment, const std::string& arguments) {
  TemporaryFolder output;
  const auto out = output.path() / "out";
  const auto err = output.path() / "err";
  const std::string line = environment + "'" + kCommand + "' " + arguments + " >'" + out.string() +
                           "' 2>'" + err.string() + "'";
  Run result;
  const int status = std::system(line.c_str());
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = contentsOf(out);
  result.err = contentsOf(err);
  return result;
}

// Runs the command with `arguments` (already quoted for the shell), HOME set to `home` and
// XDG_STATE_HOME, XDG_CONFIG_HOME and XDG_DATA_HOME inside it.
inline Run run(const std::string& arguments, const fs::path& home) {
  return runWithEnvironment("HOME='" + home.string() + "' XDG_STATE_HOME='" + home.string() +
                                "/state' XDG_CONFIG_HOME='" + home.string() +
                                "/config' XDG_DATA_HOME='" + home.string() + "/data' ",
                            arguments);
}

// Every entry under `root` by its relative path: "dir" for a folder, the contents for a file.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = fs::relative(entry.path(), root).string();
    tree[name] = entry.is_directory() ? "dir" : "file:" + contentsOf(entry.path());
  }
  return tree;
}

}  // namespace tools_test
