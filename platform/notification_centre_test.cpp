#include "platform/notification_centre.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/notification_centre_socket.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_folder.h"

namespace {

using platform::SocketNotificationCentre;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ChildProcess;
using testing_support::TempFolder;
using namespace std::chrono_literals;

constexpr const char* kName = "org.quillsort.test/RulesChanged";
// Posted after the notification under test: posts from one process arrive in order, so once an
// observer has heard this, any duplicate of the earlier post would already have arrived.
constexpr const char* kDone = "org.quillsort.test/Done";
constexpr auto kWait = 10s;

// Collects the names a handler is told, from the delivery thread.
class Heard {
 public:
  platform::SystemNotificationCentre::Handler handler() {
    return [this](std::string_view name) {
      std::lock_guard lock(m_mutex);
      m_names.emplace_back(name);
      m_changed.notify_all();
    };
  }
  // Waits until `name` has been heard `times` times; false when it was not within kWait.
  bool waitFor(const std::string& name, int times = 1) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kWait, [&] { return countLocked(name) >= times; });
  }
  int count(const std::string& name) {
    std::lock_guard lock(m_mutex);
    return countLocked(name);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(m_mutex);
    return m_names;
  }

 private:
  int countLocked(const std::string& name) const {
    return static_cast<int>(std::count(m_names.begin(), m_names.end(), name));
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_names;
};

// Child: observes the name and the done marker in folder arguments[0], says "ready", and
// reports how often it heard the name once the marker came.
QUILLSORT_CHILD_ROLE(observe, [](const std::vector<std::string>& arguments) {
  SocketNotificationCentre centre(arguments.at(0));
  Heard heard;
  (void)centre.addObserver(kName, heard.handler());
  (void)centre.addObserver(kDone, heard.handler());
  testing_support::reportToParent("ready");
  if (!heard.waitFor(kDone)) return 1;
  testing_support::reportToParent(std::to_string(heard.count(kName)));
  return 0;
});

// Child: posts arguments[1...] in order in folder arguments[0].
QUILLSORT_CHILD_ROLE(post, [](const std::vector<std::string>& arguments) {
  SocketNotificationCentre centre(arguments.at(0));
  for (std::size_t i = 1; i < arguments.size(); ++i) centre.post(arguments[i]);
  return 0;
});

// Child: becomes the user nobody and sends arguments[1] as a raw datagram to socket
// arguments[0]; says "sent" once the kernel has queued it.
QUILLSORT_CHILD_ROLE(send_as_nobody, [](const std::vector<std::string>& arguments) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  arguments.at(0).copy(address.sun_path, sizeof address.sun_path - 1);
  if (::sendto(fd, arguments[1].data(), arguments[1].size(), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return 3;
  }
  testing_support::reportToParent("sent");
  return 0;
});

void sendRaw(const std::string& socketPath, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_GE(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address),
            0);
  ::close(fd);
}

TEST(NotificationCentreTest, APostReachesEveryObservingProcessExactlyOnce) {
  // Given two other processes and this one observing, expect each to hear one post once.
  TempFolder folder;
  ChildProcess first("observe", {folder.path()});
  ChildProcess second("observe", {folder.path()});
  ASSERT_EQ(first.readLine(kWait), "ready");
  ASSERT_EQ(second.readLine(kWait), "ready");
  SocketNotificationCentre centre(folder.path());
  Heard heard;
  (void)centre.addObserver(kName, heard.handler());
  (void)centre.addObserver(kDone, heard.handler());

  centre.post(kName);
  centre.post(kDone);

  EXPECT_EQ(first.readLine(kWait), "1");
  EXPECT_EQ(second.readLine(kWait), "1");
  EXPECT_EQ(first.waitForExit(kWait), 0);
  EXPECT_EQ(second.waitForExit(kWait), 0);
  ASSERT_TRUE(heard.waitFor(kDone));
  EXPECT_THAT(heard.names(), ElementsAre(kName, kDone));
}

TEST(NotificationCentreTest, APostFromAnotherProcessReachesThisOne) {
  TempFolder folder;
  SocketNotificationCentre centre(folder.path());
  Heard heard;
  (void)centre.addObserver(kName, heard.handler());
  (void)centre.addObserver(kDone, heard.handler());
  ChildProcess poster("post", {folder.path(), kName, kName, kDone});
  EXPECT_EQ(poster.waitForExit(kWait), 0);
  ASSERT_TRUE(heard.waitFor(kDone));
  // Two posts are two deliveries: posts are never merged.
  EXPECT_THAT(heard.names(), ElementsAre(kName, kName, kDone));
}

TEST(NotificationCentreTest, ObserversHearOnlyTheirNamesUntilRemoved) {
  TempFolder folder;
  SocketNotificationCentre centre(folder.path());
  Heard kept;
  Heard removed;
  Heard other;
  Heard done;
  (void)centre.addObserver(kName, kept.handler());
  const auto removedId = centre.addObserver(kName, removed.handler());
  (void)centre.addObserver("org.quillsort.test/Other", other.handler());
  (void)centre.addObserver(kDone, done.handler());

  centre.post(kName);
  centre.post(kDone);
  ASSERT_TRUE(done.waitFor(kDone));
  centre.removeObserver(removedId);
  centre.removeObserver(removedId);
  centre.post(kName);
  centre.post(kDone);
  ASSERT_TRUE(done.waitFor(kDone, 2));

  EXPECT_EQ(kept.count(kName), 2);
  EXPECT_EQ(removed.count(kName), 1);
  EXPECT_TRUE(other.names().empty());
}

TEST(NotificationCentreTest, SocketsOfEndedProcessesAreRemovedByThePoster) {
  TempFolder folder;
  // A socket whose process ended: bound once, nobody reads it now.
  const std::string stale = folder.path() + "/notify-99999-0000000000000000.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    stale.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  // Not a socket: the poster leaves it alone.
  const std::string plainFile = folder.path() + "/notify-1-file.sock";
  std::ofstream(plainFile) << "x";

  SocketNotificationCentre centre(folder.path());
  Heard heard;
  (void)centre.addObserver(kName, heard.handler());
  testing_support::LogCapture log;
  centre.post(kName);
  ASSERT_TRUE(heard.waitFor(kName));
  EXPECT_NE(::access(stale.c_str(), F_OK), 0);
  EXPECT_EQ(::access(plainFile.c_str(), F_OK), 0);
  EXPECT_EQ(::access(centre.socketPath().c_str(), F_OK), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(NotificationCentreTest, DatagramsThatAreNoObservedNameAreIgnored) {
  TempFolder folder;
  SocketNotificationCentre centre(folder.path());
  Heard heard;
  (void)centre.addObserver(kName, heard.handler());
  (void)centre.addObserver(kDone, heard.handler());
  const std::string socket = centre.socketPath();
  ASSERT_FALSE(socket.empty());

  sendRaw(socket, "");
  sendRaw(socket, std::string("\0\xff\x01", 3));
  // The observed name with trailing bytes, and cut short by being over the name limit.
  sendRaw(socket, std::string(kName) + '\0');
  sendRaw(socket, std::string(kName) + std::string(platform::kMaxNotificationNameBytes, 'x'));
  sendRaw(socket, std::string(kName).substr(0, 10));
  centre.post(kDone);

  ASSERT_TRUE(heard.waitFor(kDone));
  EXPECT_THAT(heard.names(), ElementsAre(kDone));
}

TEST(NotificationCentreTest, DatagramsFromAnotherUserAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempFolder folder;
  SocketNotificationCentre centre(folder.path());
  Heard heard;
  (void)centre.addObserver(kName, heard.handler());
  (void)centre.addObserver(kDone, heard.handler());
  // Open the way, as a mistaken setup would, so only the credential check stands in between.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(centre.socketPath().c_str(), 0666), 0);

  ChildProcess intruder("send_as_nobody", {centre.socketPath(), kName});
  ASSERT_EQ(intruder.readLine(kWait), "sent");
  EXPECT_EQ(intruder.waitForExit(kWait), 0);
  centre.post(kDone);
  ASSERT_TRUE(heard.waitFor(kDone));
  EXPECT_THAT(heard.names(), ElementsAre(kDone));
}

TEST(NotificationCentreTest, AnUnusableFolderOrNameCostsALogLine) {
  TempFolder temp;
  const std::string target = temp.path() + "/target";
  const std::string link = temp.path() + "/link";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  SocketNotificationCentre centre(link);
  testing_support::LogCapture log;

  Heard heard;
  EXPECT_NE(centre.addObserver(kName, heard.handler()), 0u);
  EXPECT_EQ(centre.socketPath(), "");
  centre.post(kName);
  centre.post("");
  centre.post(std::string(platform::kMaxNotificationNameBytes + 1, 'n'));
  const std::string refusal =
      "NSFileWriteNoPermissionError: Runtime folder " + link + ": is a symbolic link";
  EXPECT_THAT(
      log.lines(),
      ElementsAre("Notification centre: cannot observe: " + refusal,
                  std::string("Notification centre: cannot post ") + kName + ": " + refusal,
                  "Notification centre: not posted: a name must have 1 to 1024 bytes, not 0",
                  "Notification centre: not posted: a name must have 1 to 1024 bytes, "
                  "not 1025"));
}

}  // namespace
