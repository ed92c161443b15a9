/*
 * Tests the socket helpers against the real kernel, with socket files in a temporary folder. The
 * first two tests look at what bindOwnerOnly leaves on disk, after success and after failure. The
 * third follows a user id from the kernel through peerUid or senderUid, and checks isOwnUser on
 * known, unknown and foreign ids.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unix_socket_p.h"
#include "testing/temp_folder.h"

namespace {

using namespace platform::unix_socket;
using testing_support::TempFolder;

// Clears the process's file-mode mask for the guard's lifetime, so a mode the code does not set
// itself shows.
class UmaskGuard {
 public:
  // umask sets the new mask and returns the old one in the same call, so nothing has to be read
  // beforehand.
  UmaskGuard() : m_previous(::umask(0)) {}
  ~UmaskGuard() { ::umask(m_previous); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t m_previous;
};

TEST(UnixSocket, ABoundSocketIsItsOwnersOnly) {
  const struct {
    const char* name;
    int type;
    bool passCredentials;
  } cases[] = {
      {"stream", SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, false},
      {"datagram with credentials", SOCK_DGRAM | SOCK_CLOEXEC, true},
  };
  TempFolder temp;
  // With no mask to narrow it, the mode that bind gives the file stays wide, so 0600 below can
  // only come from the chmod in bindOwnerOnly.
  UmaskGuard umask;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp.path() + "/" + c.name + ".sock";
    const int fd = bindOwnerOnly(path, c.type, c.passCredentials);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file-type bits but keeps set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ::close(fd);
  }
}

TEST(UnixSocket, ASocketThatCannotBeBoundLeavesWhatWasThere) {
  TempFolder temp;
  const std::string taken = temp.path() + "/taken.sock";
  std::ofstream(taken) << "someone else's";
  // The long name fills sun_path by itself, however short the folder is, and is refused before a
  // socket exists. The other two errors come from bind and must survive the close that follows it.
  const struct {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"path too long", temp.path() + "/" + std::string(sizeof(sockaddr_un::sun_path), 'x'),
       ENAMETOOLONG},
      {"folder missing", temp.path() + "/missing/a.sock", ENOENT},
      // A failed bind must not remove the file in its place: it may be the socket of a server
      // that runs.
      {"path taken", taken, EADDRINUSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the error of the case before cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(bindOwnerOnly(c.path, SOCK_DGRAM | SOCK_CLOEXEC, true), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  std::ifstream in(taken);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "someone else's");
}

TEST(UnixSocket, TheOtherSideIsKnownOnlyWhereTheKernelSaysWho) {
  // A connected pair: each end learns the other's user.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(peerUid(pair[0]), ::geteuid());
  EXPECT_TRUE(isOwnUser(peerUid(pair[1])));
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(isOwnUser(std::nullopt));
  // A user who is known but different must be refused just as an unknown one is.
  EXPECT_FALSE(isOwnUser(::geteuid() + 1));

  // Datagrams carry their sender's user only to a socket bound to receive credentials.
  TempFolder temp;
  for (const bool passCredentials : {true, false}) {
    SCOPED_TRACE(passCredentials ? "with credentials" : "without credentials");
    const std::string path = temp.path() + (passCredentials ? "/with.sock" : "/without.sock");
    const int receiver = bindOwnerOnly(path, SOCK_DGRAM | SOCK_CLOEXEC, passCredentials);
    ASSERT_GE(receiver, 0);
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    ASSERT_TRUE(makeAddress(path, address));
    // The receiver blocks, so the datagram must be known to be queued first; otherwise recvmsg
    // below would wait without end.
    ASSERT_EQ(
        ::sendto(sender, "n", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address),
        1);
    char byte = 0;
    iovec io{&byte, 1};
    // The CMSG macros read headers in place, so the buffer needs a header's alignment; CMSG_SPACE
    // counts the header and padding around one ucred.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // Goes in as the room available and comes back as the length used. Without credentials nothing
    // is attached, so senderUid finds no header to read.
    message.msg_controllen = sizeof control;
    ASSERT_EQ(::recvmsg(receiver, &message, 0), 1);
    if (passCredentials) {
      EXPECT_EQ(senderUid(message), ::geteuid());
    } else {
      EXPECT_EQ(senderUid(message), std::nullopt);
    }
    ::close(sender);
    ::close(receiver);
  }
}

}  // namespace
