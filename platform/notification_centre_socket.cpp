/*
 * Carries notification names between processes of one user as datagrams, with a socket file in the
 * runtime folder for each listening centre. The first addObserver binds the socket and starts the
 * delivery thread, which receives a datagram, checks its sender and hands the name to the matching
 * handlers. post lists the folder and sends to the sockets it finds, so observers in the posting
 * process are also told through the delivery thread, not by a direct call. m_mutex guards the
 * observers, and m_sendMutex guards the creation of the send socket.
 */
#include "platform/notification_centre_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <random>

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/exception.h"
#include "platform/log.h"
#include "platform/runtime_folder.h"
#include "platform/unix_socket_p.h"

namespace platform {

namespace {

using unix_socket::makeAddress;
using unix_socket::systemError;

constexpr std::string_view kSocketPrefix = "notify-";
constexpr std::string_view kSocketSuffix = ".sock";
// How long a post waits for a receiver whose queue is full.
constexpr timeval kSendTimeout{1, 0};

std::atomic<SystemNotificationCentre*> installedCentre{nullptr};

bool isObserverSocketName(std::string_view name) {
  // The strict comparison demands something between prefix and suffix: "notify-.sock" has 12
  // characters, exactly 7 + 5, and is refused.
  return name.size() > kSocketPrefix.size() + kSocketSuffix.size() &&
         name.starts_with(kSocketPrefix) && name.ends_with(kSocketSuffix);
}

std::string randomSuffix() {
  std::random_device device;
  // Two 32-bit draws fill the halves of the value; a high half of 1 and a low half of 2 give
  // "0000000100000002".
  const std::uint64_t value = (std::uint64_t{device()} << 32) | device();
  return fmt::format("{:016x}", value);
}

}  // namespace

SystemNotificationCentre& SystemNotificationCentre::defaultCentre() {
  if (SystemNotificationCentre* installed = installedCentre.load()) return *installed;
  // Never destroyed: observers registered for the life of the process may still be told while
  // it exits. The socket it leaves behind is removed by the next poster.
  static auto* const own = new SocketNotificationCentre(runtimeFolder());
  return *own;
}

// The centre is not owned, so it must outlive its use as the default; nullptr brings back the
// process's own socket centre.
void SystemNotificationCentre::setDefaultCentre(SystemNotificationCentre* centre) {
  installedCentre = centre;
}

SocketNotificationCentre::SocketNotificationCentre(std::string folder)
    : m_folder(std::move(folder)) {}

SocketNotificationCentre::~SocketNotificationCentre() {
  // Joinable only when listening started. The join comes before the descriptors are closed because
  // the thread still uses them, and m_mutex is not taken because the thread may need it to finish
  // a delivery.
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
  }
  if (m_listenFd >= 0) {
    ::unlink(m_socketPath.c_str());
    ::close(m_listenFd);
  }
  if (m_wakeFd >= 0) ::close(m_wakeFd);
  if (m_sendFd >= 0) ::close(m_sendFd);
}

SystemNotificationCentre::ObserverId SocketNotificationCentre::addObserver(std::string name,
                                                                           Handler handler) {
  std::lock_guard lock(m_mutex);
  // A failed start leaves m_listenFd at -1, so the next addObserver tries again; the observer is
  // registered either way. A datagram that arrives at once still finds this observer, since
  // deliver must wait for m_mutex.
  if (m_listenFd < 0) startListening();
  const ObserverId id = ++m_lastId;
  m_observers.push_back({id, std::move(name), std::move(handler)});
  return id;
}

// Does not wait for a delivery under way: a handler already copied by deliver may still run after
// this returns. The socket stays bound even when no observer is left.
void SocketNotificationCentre::removeObserver(ObserverId id) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_observers, [id](const Observer& observer) { return observer.id == id; });
}

std::string SocketNotificationCentre::socketPath() const {
  std::lock_guard lock(m_mutex);
  return m_socketPath;
}

void SocketNotificationCentre::startListening() {
  try {
    prepareRuntimeFolder(m_folder);
  } catch (const Exception& exception) {
    logf("Notification centre: cannot observe: {}: {}", exception.name(), exception.reason());
    return;
  }
  const std::string path = fmt::format("{}/{}{}-{}{}", m_folder, kSocketPrefix, ::getpid(),
                                       randomSuffix(), kSocketSuffix);
  sockaddr_un address{};
  if (!makeAddress(path, address)) {
    logf("Notification centre: cannot observe: socket path too long: {}", path);
    return;
  }
  const int fd = unix_socket::bindOwnerOnly(path, SOCK_DGRAM | SOCK_CLOEXEC, true);
  const int wakeFd = fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0 || wakeFd < 0) {
    logf("Notification centre: cannot observe in {}: {}", m_folder, systemError());
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    return;
  }
  // Set before the thread starts, because deliveryLoop reads both descriptors without the lock.
  m_listenFd = fd;
  m_wakeFd = wakeFd;
  m_socketPath = path;
  m_thread = std::thread([this] { deliveryLoop(); });
}

void SocketNotificationCentre::deliveryLoop() {
  // One byte more than a name may have, so an oversized datagram shows as truncated.
  std::vector<char> buffer(kMaxNotificationNameBytes + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logf("Notification centre: delivery stops: {}", systemError());
      return;
    }
    // Checked first, so a stop request wins over datagrams still queued; those are not delivered.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;

    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Non-blocking, so that finding no datagram after all cannot leave the thread waiting here,
    // out of reach of the wake-up descriptor.
    const ssize_t received = ::recvmsg(m_listenFd, &message, MSG_DONTWAIT);
    if (received < 0) continue;
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || received == 0) continue;

    // Another user could reach the socket only through a folder opened to them by mistake;
    // their datagrams are dropped all the same.
    if (!unix_socket::isOwnUser(unix_socket::senderUid(message))) continue;
    // The exact byte count is used, so a name followed by a zero byte is a different name and does
    // not match an observer of the plain one.
    deliver(std::string(buffer.data(), static_cast<std::size_t>(received)));
  }
}

void SocketNotificationCentre::deliver(const std::string& name) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& observer : m_observers) {
      if (observer.name == name) handlers.push_back(observer.handler);
    }
  }
  for (const auto& handler : handlers) {
    // The delivery thread serves every observer of the process, so one failing handler must
    // not end it.
    try {
      handler(name);
    } catch (const Exception& exception) {
      logf("Notification centre: observer of {} failed: {}: {}", name, exception.name(),
           exception.reason());
    } catch (const std::exception& exception) {
      logf("Notification centre: observer of {} failed: {}", name, exception.what());
    }
  }
}

int SocketNotificationCentre::sendSocket() {
  std::lock_guard lock(m_sendMutex);
  if (m_sendFd >= 0) return m_sendFd;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  m_sendFd = fd;
  return fd;
}

void SocketNotificationCentre::post(std::string_view name) {
  if (name.empty() || name.size() > kMaxNotificationNameBytes) {
    logf("Notification centre: not posted: a name must have 1 to {} bytes, not {}",
         kMaxNotificationNameBytes, name.size());
    return;
  }
  try {
    prepareRuntimeFolder(m_folder);
  } catch (const Exception& exception) {
    logf("Notification centre: cannot post {}: {}: {}", name, exception.name(), exception.reason());
    return;
  }
  const int fd = sendSocket();
  DIR* folder = ::opendir(m_folder.c_str());
  if (fd < 0 || !folder) {
    logf("Notification centre: cannot post {}: {}", name, systemError());
    if (folder) ::closedir(folder);
    return;
  }
  // Paths are collected first so that the folder is closed before sends that can block and unlinks
  // that change it.
  std::vector<std::string> sockets;
  while (const dirent* entry = ::readdir(folder)) {
    if (!isObserverSocketName(entry->d_name)) continue;
    std::string path = m_folder + "/" + entry->d_name;
    bool isSocket = entry->d_type == DT_SOCK;
    // Some file systems do not report the entry type, so lstat decides; it does not follow links,
    // so a link to a socket is not counted as one.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      isSocket = ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
    }
    if (isSocket) sockets.push_back(std::move(path));
  }
  ::closedir(folder);

  for (const auto& path : sockets) {
    sockaddr_un address{};
    if (!makeAddress(path, address)) continue;
    if (::sendto(fd, name.data(), name.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0) {
      continue;
    }
    // A file that vanished between the listing and the send is passed over quietly, while other
    // failures, such as a timeout on a full queue, are logged and the loop goes on to the next
    // socket.
    if (errno == ECONNREFUSED) {
      // Nobody reads this socket any more: its process ended without removing it.
      ::unlink(path.c_str());
    } else if (errno != ENOENT) {
      logf("Notification centre: {} not told of {}: {}", path, name, systemError());
    }
  }
}

}  // namespace platform
