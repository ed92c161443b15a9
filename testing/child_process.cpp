/*
 * Starts the test program again as a child and talks to it. The constructor passes role and
 * arguments in environment variables; in the child, the registered GoogleTest environment finds
 * them, runs the role and exits before a test starts. Lines travel back through a pipe on a fixed
 * descriptor to readLine, and the role's result becomes the exit code that waitForExit returns.
 */
#include "testing/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Both names share the prefix that the constructor filters out of the child's environment; keep
// them in step.
constexpr const char* kRoleVariable = "QUILLSORT_TEST_CHILD_ROLE";
constexpr const char* kArgumentsVariable = "QUILLSORT_TEST_CHILD_ARGUMENTS";
// Joins the arguments into one variable, so an argument must not contain it.
constexpr char kArgumentSeparator = '\x1f';
// The descriptor a child reports on.
constexpr int kReportFd = 3;
// SIGALRM is not handled here, so it kills the child, and waitForExit then gives nothing, as for
// any signal.
constexpr unsigned kChildAlarmSeconds = 30;

// Made on first use, because roles register during static initialisation, whose order across
// source files is not fixed. It is never deleted, so it also outlasts static destruction.
std::map<std::string, ChildRole>& roles() {
  static auto* const registered = new std::map<std::string, ChildRole>();
  return *registered;
}

std::vector<std::string> splitArguments(const char* text) {
  std::vector<std::string> arguments;
  if (!text || !*text) return arguments;
  std::string current;
  for (const char* c = text; *c; ++c) {
    if (*c == kArgumentSeparator) {
      arguments.push_back(current);
      current.clear();
    } else {
      current += *c;
    }
  }
  // The last argument has no separator behind it, so it is added here; text ending in a separator
  // thus yields a final empty argument.
  arguments.push_back(current);
  return arguments;
}

// Runs the child's role once GoogleTest has started, in place of the tests, and ends the
// process with the role's result. In the parent it does nothing.
class ChildRoleEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv(kRoleVariable);
    if (!role) return;
    ::alarm(kChildAlarmSeconds);
    // 120 stands for an unknown role and 121 for one that threw; 127, from the constructor, means
    // exec failed. Roles should return other values to stay distinguishable.
    int code = 120;
    if (const auto found = roles().find(role); found != roles().end()) {
      try {
        code = found->second(splitArguments(std::getenv(kArgumentsVariable)));
      } catch (const std::exception& exception) {
        std::fprintf(stderr, "child role %s failed: %s\n", role, exception.what());
        code = 121;
      }
    } else {
      std::fprintf(stderr, "no child role %s\n", role);
    }
    // _Exit flushes no streams and runs no destructors, so buffered output has to be written out
    // first.
    std::fflush(nullptr);
    std::_Exit(code);
  }
};

}  // namespace

bool registerChildRole(std::string name, ChildRole role) {
  // The map is empty only at the first registration, so the environment is added once however many
  // roles follow.
  if (roles().empty()) ::testing::AddGlobalTestEnvironment(new ChildRoleEnvironment());
  roles()[std::move(name)] = std::move(role);
  return true;
}

void reportToParent(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t written = 0;
  // A pipe may take only part of the text, so the rest is sent in further rounds. An interrupted
  // write is repeated; any other failure drops what is left without a word.
  while (written < text.size()) {
    const ssize_t n = ::write(kReportFd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

ChildProcess::ChildProcess(const std::string& role, const std::vector<std::string>& arguments) {
  // Everything the child needs is prepared before fork, so the child runs only
  // async-signal-safe calls until exec.
  char self[4096];
  // readlink adds no terminating NUL, hence the byte kept free for it.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot find the test program");
  self[length] = '\0';

  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += kArgumentSeparator;
    joined += arguments[i];
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    // Drops the variables of an enclosing child, so that a child started from a role sees just its
    // own; 21 is the length of the prefix.
    if (std::strncmp(*entry, "QUILLSORT_TEST_CHILD_", 21) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(std::string(kRoleVariable) + "=" + role);
  environment.push_back(std::string(kArgumentsVariable) + "=" + joined);
  std::vector<char*> envp;
  // Pointers are taken once the vector is complete, since growing it could move the strings.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {self, nullptr};

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so only the report end reaches the child.
    ::dup2(pipeFds[1], kReportFd);
    // Silences the child's test banners; stderr stays open, so messages about a failed role remain
    // visible.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    ::execve(self, argv, envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  m_pid = pid;
  // The parent's write end is closed by now; were it open, readLine would never see end of file
  // after the child ends.
  m_reportFd = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  // waitForExit sets the pid to -1 once the child is reaped, so a number the system may have
  // reused is not killed here.
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (m_reportFd >= 0) ::close(m_reportFd);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  // Fixed once, so interruptions and half lines do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer comes before the pipe, as one read can bring several lines: after "a\nb\n" this
    // call gives "a" and the next gives "b" without polling, even when the child has ended.
    if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
      std::string line = m_buffer.substr(0, end);
      m_buffer.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{m_reportFd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(m_reportFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file; an unfinished last line stays in the buffer and is not returned.
    if (n <= 0) return std::nullopt;
    m_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (m_pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG gives 0 while the child runs. Asking before looking at the clock means a child that
    // has already ended is noticed even with a zero timeout.
    const pid_t waited = ::waitpid(m_pid, &status, WNOHANG);
    if (waited == m_pid) break;
    if (waited < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is reaped, so a second call returns nothing and the destructor leaves the pid alone.
  m_pid = -1;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace testing_support
