#pragma once

// Test support for the tests that run the built `quillsort` command: a running command with its
// standard output and error going to one file, killed if the test leaves it running.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace command_testing {

inline const std::string kQuillsort = QUILLSORT_BINARY_DIR "/bin/quillsort";

inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tree at `maildir` as Python's mailbox module reads it: folder -> [{subject, flags, subdir}].
// `scratch` is where the reader's answer is written on the way.
inline nlohmann::json readMaildirTree(const std::filesystem::path& maildir,
                                      const std::filesystem::path& scratch) {
  const std::string script = QUILLSORT_SOURCE_DIR "/hosts/mail/testdata/read_maildir.py";
  const std::string line = std::string(QUILLSORT_PYTHON3) + " " + script + " " + maildir.string() +
                           " > " + scratch.string();
  EXPECT_EQ(std::system(line.c_str()), 0);
  return nlohmann::json::parse(fileText(scratch));
}

class Command {
 public:
  Command(std::vector<std::string> arguments, std::filesystem::path output)
      : m_output(std::move(output)) {
    arguments.insert(arguments.begin(), kQuillsort);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(posix_spawn(&m_pid, kQuillsort.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Command() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The exit status, or -1 when it did not exit normally within `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int number) const { ::kill(m_pid, number); }
  [[nodiscard]] pid_t pid() const { return m_pid; }
  [[nodiscard]] std::string output() const { return fileText(m_output); }

 private:
  pid_t m_pid = -1;
  std::filesystem::path m_output;
};

}  // namespace command_testing
