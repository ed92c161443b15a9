#pragma once

// The Unix-socket set-up the message centre and the notification centre share: socket
// addresses, sockets bound in the runtime folder for their owner only, and who is on the other
// side of a connection or sent a datagram. Both centres meet only processes of their own user,
// and these are the checks that keep it so. Plain functions of their arguments; any thread.

#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace platform::unix_socket {

// Fills `address` with `path`; false when the path is too long for a socket address.
[[nodiscard]] bool makeAddress(const std::string& path, sockaddr_un& address);

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM, with flags such as SOCK_CLOEXEC) bound to
// `path`, which then only its owner may use. With `passCredentials` the kernel attaches the
// sender's credentials to each datagram received (see senderUid). Answers -1, with errno set,
// when it cannot be made; nothing stays open or bound then.
[[nodiscard]] int bindOwnerOnly(const std::string& path, int type, bool passCredentials = false);

// The user on the other side of the connected stream socket `fd`, or nothing when the kernel
// does not say.
[[nodiscard]] std::optional<uid_t> peerUid(int fd);

// The user who sent the datagram `message` was received from, as the kernel attached it to a
// socket bound with passCredentials; nothing when it carries no credentials.
[[nodiscard]] std::optional<uid_t> senderUid(msghdr& message);

// Whether `uid` is known and is the user this process runs as.
[[nodiscard]] bool isOwnUser(std::optional<uid_t> uid);

// The text of the current errno.
[[nodiscard]] std::string systemError();

}  // namespace platform::unix_socket
