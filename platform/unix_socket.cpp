#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/unix_socket_p.h"

namespace platform::unix_socket {

bool makeAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int bindOwnerOnly(const std::string& path, int type, bool passCredentials) {
  sockaddr_un address{};
  if (!makeAddress(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, type, 0);
  if (fd < 0) return -1;
  // Undoes what was made so far; the caller still learns why from errno.
  const auto failed = [&](bool bound) {
    const int error = errno;
    ::close(fd);
    if (bound) ::unlink(path.c_str());
    errno = error;
    return -1;
  };
  const int on = 1;
  if (passCredentials && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return failed(false);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed(false);
  }
  // The runtime folder is its owner's only already; the socket's own mode says so again, in
  // case the folder is ever opened to others by mistake.
  if (::chmod(path.c_str(), 0600) != 0) return failed(true);
  return fd;
}

std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

std::optional<uid_t> senderUid(msghdr& message) {
  std::optional<uid_t> uid;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      uid = credentials.uid;
    }
  }
  return uid;
}

bool isOwnUser(std::optional<uid_t> uid) { return uid && *uid == ::geteuid(); }

std::string systemError() { return std::strerror(errno); }

}  // namespace platform::unix_socket
