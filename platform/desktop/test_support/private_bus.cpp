/*
 * Runs a real dbus-daemon as a child process, so that the code under test talks to a bus nothing
 * else uses. The constructor writes a configuration into its own folder, forks, executes the
 * daemon and blocks until the daemon has printed its address through a pipe. The address therefore
 * belongs to a bus that is already listening when the constructor returns. The destructor ends the
 * child and reaps it.
 */
#include "platform/desktop/test_support/private_bus.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace desktop_testing {
namespace {

// An unset PATH falls back to two folders, while a set but empty one finds nothing. Empty entries
// are skipped: "/opt/bin::/usr/bin" tries /opt/bin and then /usr/bin.
std::string findDaemon() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string candidate = folder + "/dbus-daemon";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Reads the line the daemon prints its address on, or gives up after ten seconds.
std::string readAddress(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd wait{fd, POLLIN, 0};
    // The ten seconds start again for each byte.
    if (::poll(&wait, 1, 10000) <= 0) return {};
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

bool PrivateBus::available() { return !findDaemon().empty(); }

PrivateBus::PrivateBus() {
  const std::string daemon = findDaemon();
  if (daemon.empty()) throw std::runtime_error("dbus-daemon is not installed");
  const std::string config = m_folder.path() + "/bus.conf";
  {
    // The block closes the stream, and so flushes the file, before the daemon is started to read
    // it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << m_folder.path()
        << "/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("no pipe for dbus-daemon");
  const std::string configArgument = "--config-file=" + config;
  // Descriptor numbers survive fork and exec: with pipeFds {5, 6} the daemon gets
  // --print-address=6 and writes to this pipe.
  const std::string printArgument = "--print-address=" + std::to_string(pipeFds[1]);
  // The daemon's own complaints (it cannot raise its file limit without privileges, say) go to
  // a file beside its socket rather than into the test output.
  const std::string daemonLog = m_folder.path() + "/daemon.log";
  m_pid = ::fork();
  if (m_pid < 0) throw std::runtime_error("cannot start dbus-daemon");
  if (m_pid == 0) {
    ::close(pipeFds[0]);
    // A test that dies without its destructors (an abort, a watchdog) takes the daemon along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int logFd = ::open(daemonLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (logFd >= 0) ::dup2(logFd, STDERR_FILENO);
    // With --nofork the daemon stays the direct child, so m_pid is the process to signal and reap.
    std::vector<char*> argv{
        const_cast<char*>(daemon.c_str()), const_cast<char*>(configArgument.c_str()),
        const_cast<char*>("--nofork"), const_cast<char*>(printArgument.c_str()), nullptr};
    ::execv(daemon.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's write end is closed by now, so a daemon that exits early gives end of file here
  // at once instead of a timeout.
  m_address = readAddress(pipeFds[0]);
  ::close(pipeFds[0]);
  // A constructor that throws gets no destructor call, so the child has to be reaped here.
  if (m_address.empty()) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    throw std::runtime_error("dbus-daemon printed no address");
  }
}

PrivateBus::~PrivateBus() {
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
}

}  // namespace desktop_testing
