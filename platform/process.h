#pragma once

// A process to start: a launch path and an argument list, started directly (never through a
// shell), so no argument can change which program runs. Everything else is inherited from the
// calling process: environment, working directory, standard input, output and error, user and
// rights. The child's argv[0] is the launch path and argv[1...] are the arguments, each passed
// as it is (an argument starting with "-" stays an argument; an embedded NUL ends it).
//
// The object carries its own lock (lock()), which callers hold while preparing it on one thread
// and while starting and waiting for it on another, so the process is completely prepared before
// it starts. The setters and launch() take no lock themselves; the caller holds lock() or keeps
// the object to one thread. Waiting for the child is the caller's (waitpid on
// processIdentifier()).

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace platform {

class Process final {
 public:
  [[nodiscard]] static std::shared_ptr<Process> create();

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The lock that guards the preparation and the launch.
  [[nodiscard]] std::mutex& lock() { return m_lock; }

  [[nodiscard]] const std::string& launchPath() const { return m_launchPath; }
  void setLaunchPath(std::string path) { m_launchPath = std::move(path); }
  [[nodiscard]] const std::vector<std::string>& arguments() const { return m_arguments; }
  void setArguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }

  // Starts the program at launchPath() with arguments(). The path is used as it stands (no
  // search of PATH). Throws platform::Exception "NSInvalidArgumentException" when the process
  // cannot be started (no file, not executable, no resources, already launched); the reason says
  // why.
  void launch();

  // The child's process identifier; 0 before a successful launch().
  [[nodiscard]] pid_t processIdentifier() const { return m_processIdentifier; }

 private:
  Process() = default;

  std::mutex m_lock;
  std::string m_launchPath;
  std::vector<std::string> m_arguments;
  pid_t m_processIdentifier = 0;
};

}  // namespace platform
