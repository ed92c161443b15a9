#pragma once

// The message centre: a named server in one process answers named messages from other
// processes of the same user on this machine. A message carries an optional dictionary; the
// server's handler for that name answers with a dictionary or with nothing.
//
// Each request travels on a connection of its own to the Unix stream socket
// "msg-<centre name>.sock" in the runtime folder (platform/runtime_folder.h), as one frame: a
// 4-byte big-endian length, then a binary property list {"message": name, "userInfo": dict}.
// The answer is one frame holding {"reply": dict}, or {} when there is no reply.
//
// Safety: the server serves only peers whose user id (SO_PEERCRED) is its own, and the client
// talks only to a server of its own user. A request longer than the server's limit
// (kMaxMessageRequestBytes by default), a request that is not such a property list, or a
// connection that does not send its request within the time-out is dropped without an answer
// and with one log line; the server goes on serving. Connections are served side by side, so a
// slow client delays nobody else.
//
// Threads: a server serves on the thread that calls run(), or on its own thread after start();
// handlers run on that thread, one at a time. registerMessage and stop may be called from any
// thread, also from a handler. A client may be used from any thread; each call blocks its
// caller until the answer or the time-out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/property_list.h"
#include "platform/runtime_folder.h"

namespace platform {

inline constexpr std::size_t kMaxMessageRequestBytes = 64 * 1024;
// Longer answers are not accepted by the client.
inline constexpr std::size_t kMaxMessageReplyBytes = 1024 * 1024;

struct MessageCentreOptions {
  // The longest request taken, counting the property list without its length prefix.
  std::size_t maxRequestBytes = kMaxMessageRequestBytes;
  // How long a connection may take to send its request and read its answer.
  std::chrono::milliseconds requestTimeout{2000};
  // Connections served at once; further ones are closed at once.
  std::size_t maxConnections = 32;
};

// What a request carries, as the server decodes it.
struct MessageRequest {
  std::string name;
  std::optional<PlistDictionary> userInfo;
};

// Decodes the bytes of a request frame after its length prefix: a binary property list holding
// a dictionary with a text "message" and, if present, a dictionary "userInfo". Nothing for any
// other bytes. Never throws. Any thread.
[[nodiscard]] std::optional<MessageRequest> decodeMessageRequest(std::string_view request);

class MessageCentreServer {
 public:
  // Answers a message: `userInfo` is the dictionary the request carried, if any. Returns the
  // reply, or nothing for no reply. What it throws is logged, and the client gets no reply.
  using Handler = std::function<std::optional<PlistDictionary>(
      std::string_view messageName, const std::optional<PlistDictionary>& userInfo)>;

  // Makes the server `centreName` in `folder` and binds its socket (it answers once it runs).
  // A centre name has 1 to 64 characters among letters, digits, ".", "_" and "-". Throws
  // platform::Exception: "NSInvalidArgumentException" for an invalid name, what
  // prepareRuntimeFolder throws for a folder that is unsafe or cannot be made, and
  // "NSInternalInconsistencyException" when a server of that name already runs there or the
  // socket cannot be made. A socket left behind by a server that ended is replaced.
  [[nodiscard]] static std::unique_ptr<MessageCentreServer> create(
      const std::string& centreName, const std::string& folder = runtimeFolder(),
      MessageCentreOptions options = {});
  // Stops serving, waits for the server's own thread, and removes the socket.
  // Requires: not called from a handler, and no run() under way on another thread.
  ~MessageCentreServer();
  MessageCentreServer(const MessageCentreServer&) = delete;
  MessageCentreServer& operator=(const MessageCentreServer&) = delete;

  // Answers `messageName` with `handler` from now on, replacing an earlier handler.
  void registerMessage(std::string messageName, Handler handler);

  // Serves on the calling thread until stop(). Throws platform::Exception
  // "NSInternalInconsistencyException" when the server is serving already.
  void run();
  // Serves on a thread of the server's own, until stop() or the end of the server. Throws as
  // run() does.
  void start();
  // Makes the current run() return after the request in hand (or the next run(), if none is
  // under way).
  void stop();

  [[nodiscard]] const std::string& socketPath() const { return m_socketPath; }

 private:
  struct Connection;

  MessageCentreServer(std::string centreName, std::string socketPath, MessageCentreOptions options,
                      int lockFd, int listenFd, int wakeFd);
  void serve(Connection& connection);
  void readRequest(Connection& connection);
  void answer(Connection& connection, std::string_view request);
  void logRefusal(const std::string& what) const;

  // Constant after construction.
  const std::string m_centreName;
  const std::string m_socketPath;
  const MessageCentreOptions m_options;
  const int m_lockFd;
  const int m_listenFd;
  const int m_wakeFd;

  std::mutex m_mutex;
  std::map<std::string, Handler, std::less<>> m_handlers;
  bool m_serving = false;
  std::thread m_thread;
};

// How a message went.
enum class MessageOutcome {
  Replied,          // the server answered with a dictionary
  NoReply,          // the server answered with nothing (also: no handler for the message)
  Unavailable,      // no server of that name runs
  UntrustedServer,  // the server belongs to another user; nothing was sent
  TimedOut,         // no answer within the time-out
  Failed,           // the request was too long, or the server dropped it or answered garbage
};

struct MessageResult {
  MessageOutcome outcome = MessageOutcome::Failed;
  // Set only for Replied.
  std::optional<PlistDictionary> reply;
};

class MessageCentreClient {
 public:
  // Throws platform::Exception "NSInvalidArgumentException" for an invalid centre name.
  explicit MessageCentreClient(const std::string& centreName,
                               const std::string& folder = runtimeFolder());

  // Sends `messageName` with `userInfo` and waits up to `timeout` for the answer. Never throws
  // for what the server does; the outcome says what happened.
  [[nodiscard]] MessageResult sendMessageAndReceiveReply(
      std::string_view messageName, const std::optional<PlistDictionary>& userInfo,
      std::chrono::milliseconds timeout) const;

 private:
  const std::string m_socketPath;
};

}  // namespace platform
