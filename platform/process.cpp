#include "platform/process.h"

#include <system_error>

#include <signal.h>
#include <spawn.h>

#include "platform/exception.h"

extern char** environ;

namespace platform {
namespace {

// Owns a spawn attribute set so every way out of launch() destroys it.
class SpawnAttributes {
 public:
  SpawnAttributes() { m_valid = posix_spawnattr_init(&m_attributes) == 0; }
  ~SpawnAttributes() {
    if (m_valid) posix_spawnattr_destroy(&m_attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  [[nodiscard]] bool valid() const { return m_valid; }
  [[nodiscard]] posix_spawnattr_t* get() { return &m_attributes; }

 private:
  posix_spawnattr_t m_attributes{};
  bool m_valid = false;
};

}  // namespace

std::shared_ptr<Process> Process::create() { return std::shared_ptr<Process>(new Process()); }

void Process::launch() {
  if (m_processIdentifier != 0) {
    throw Exception("NSInvalidArgumentException", "task already launched");
  }

  std::vector<char*> argv;
  argv.reserve(m_arguments.size() + 2);
  argv.push_back(m_launchPath.data());
  for (auto& argument : m_arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The launching thread may have signals blocked (a background thread of the host, say), and
  // the host may ignore some (SIGPIPE, typically), which a new program would otherwise inherit;
  // it starts with none blocked and every signal at its default action, as from a fresh process.
  SpawnAttributes attributes;
  if (!attributes.valid()) {
    throw Exception("NSInvalidArgumentException", "no resources to prepare the process");
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaultActions;
  sigemptyset(&defaultActions);
  for (int signal = 1; signal < SIGRTMIN; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&defaultActions, signal);
  }
  posix_spawnattr_setsigmask(attributes.get(), &noSignals);
  posix_spawnattr_setsigdefault(attributes.get(), &defaultActions);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn, not posix_spawnp: the path is the program, never looked up in PATH. The C
  // library reports a failed exec (no file, no permission) as the result.
  pid_t child = 0;
  const int error =
      posix_spawn(&child, m_launchPath.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (error != 0) {
    throw Exception("NSInvalidArgumentException",
                    "launch path not accessible: " + std::generic_category().message(error));
  }
  m_processIdentifier = child;
}

}  // namespace platform
