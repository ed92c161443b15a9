#pragma once

// The system-wide notification centre between processes of one user, over datagram sockets in
// the runtime folder, with no central daemon.
//
// Each centre that has observers binds one datagram socket "notify-<pid>-<random>.sock" in the
// folder and runs a delivery thread that reads it. Posting sends the name to every such socket
// in the folder, its own included. A socket nobody reads any more (its process died) refuses
// the datagram, and the poster removes it. Datagrams are accepted only with the credentials of
// the same user (the kernel attaches them), and only names an observer asked for are delivered.
// A receiver that has not read its queue for a second misses that post, and the poster logs it.
//
// Threads: as SystemNotificationCentre. Do not destroy a centre from one of its handlers.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_centre.h"

namespace platform {

class SocketNotificationCentre final : public SystemNotificationCentre {
 public:
  // Uses `folder` (prepared with prepareRuntimeFolder on first use). Binds nothing and starts
  // no thread until the first observer is added.
  explicit SocketNotificationCentre(std::string folder);
  ~SocketNotificationCentre() override;

  [[nodiscard]] ObserverId addObserver(std::string name, Handler handler) override;
  void removeObserver(ObserverId id) override;
  void post(std::string_view name) override;

  // Probe: the path of this centre's socket, or "" while it has none.
  [[nodiscard]] std::string socketPath() const;

 private:
  struct Observer {
    ObserverId id;
    std::string name;
    Handler handler;
  };

  // Requires: m_mutex held.
  void startListening();
  void deliveryLoop();
  void deliver(const std::string& name);
  int sendSocket();

  // Constant after construction.
  const std::string m_folder;

  mutable std::mutex m_mutex;
  std::vector<Observer> m_observers;
  ObserverId m_lastId = 0;
  int m_listenFd = -1;
  int m_wakeFd = -1;
  std::string m_socketPath;
  std::thread m_thread;

  std::mutex m_sendMutex;
  int m_sendFd = -1;
};

}  // namespace platform
