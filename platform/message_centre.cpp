/*
 * Carries named messages with property-list dictionaries between processes of one user over a Unix
 * stream socket, one request and one answer per connection. Both directions use the same frame: a
 * four-byte length, then a binary property list. create() claims the centre's name, and run() then
 * drives the connections from a single poll loop; each goes from reading through answering to
 * writing and is closed. Handlers are shared with registering threads under a mutex, while the
 * connections belong to the loop alone. The client makes the same exchange in one call that waits,
 * bounded by one deadline.
 */
#include "platform/message_centre.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/exception.h"
#include "platform/log.h"
#include "platform/unix_socket_p.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using unix_socket::isOwnUser;
using unix_socket::makeAddress;
using unix_socket::peerUid;
using unix_socket::systemError;

constexpr std::string_view kBinaryPlistMagic = "bplist00";
constexpr std::size_t kMaxCentreNameLength = 64;
constexpr std::size_t kFramePrefixBytes = 4;

// The name becomes part of a file name, so a slash must not pass or the socket could land outside
// its folder. The explicit ranges keep the result independent of the locale: "a.b-1" passes, "a/b"
// does not.
bool isValidCentreName(std::string_view name) {
  if (name.empty() || name.size() > kMaxCentreNameLength) return false;
  if (name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

void requireValidCentreName(const std::string& name) {
  if (!isValidCentreName(name)) {
    throw Exception(
        "NSInvalidArgumentException",
        "Not a message centre name (1 to 64 letters, digits, \".\", \"_\" or \"-\"): " + name);
  }
}

// Server and client both take the path from here, which is how they meet: folder "/run/app" and
// name "notes" give "/run/app/msg-notes.sock".
std::string socketPathFor(const std::string& folder, const std::string& centreName) {
  return folder + "/msg-" + centreName + ".sock";
}

// The length goes out high byte first, whatever the machine's byte order: 300 payload bytes give
// the prefix 0, 0, 1, 44. The payload must be shorter than 2^32 bytes for its length to fit.
std::string framed(const std::string& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kFramePrefixBytes + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  frame += payload;
  return frame;
}

// Undoes the prefix of framed(): 0, 0, 1, 44 gives 1 * 256 + 44 = 300. It needs at least four
// bytes and ignores what follows them, so a whole input buffer may be passed.
std::uint32_t frameLength(std::string_view prefix) {
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < kFramePrefixBytes; ++i) {
    // Without the cast, a byte such as 200 would be negative where char is signed and would set
    // all the higher bits.
    size = (size << 8) | static_cast<unsigned char>(prefix[i]);
  }
  return size;
}

// The message name and dictionary of a request, or nothing when it is no dictionary with a
// text "message" and, if present, a dictionary "userInfo".
std::optional<MessageRequest> messageFields(const PlistValue& request) {
  const PlistDictionary* dictionary = request.asDictionary();
  if (!dictionary) return std::nullopt;
  const auto message = dictionary->find("message");
  if (message == dictionary->end() || !message->second.asString()) return std::nullopt;
  // The user info starts out absent, so a handler can tell a message without it from one with an
  // empty dictionary.
  MessageRequest fields{*message->second.asString(), std::nullopt};
  if (const auto userInfo = dictionary->find("userInfo"); userInfo != dictionary->end()) {
    const PlistDictionary* value = userInfo->second.asDictionary();
    // A "userInfo" of the wrong type refuses the whole request instead of passing as absent.
    if (!value) return std::nullopt;
    fields.userInfo = *value;
  }
  return fields;
}

// Closes nothing, so create() must close the descriptors it holds before calling this.
[[noreturn]] void failToServe(const std::string& centreName, const std::string& what) {
  throw Exception("NSInternalInconsistencyException",
                  "Message centre " + centreName + " cannot serve: " + what);
}

enum class IoStatus { Done, Closed, TimedOut, Failed };

// Waits until `fd` is ready for `events` or the deadline passes.
IoStatus waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so signals that interrupt poll() do not lengthen the wait. The
    // cast rounds down: with 0.9 ms left the count is 0 and the wait ends as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return IoStatus::TimedOut;
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    // A hang-up or socket error also counts as ready; the caller's next send or recv then reports
    // it.
    if (ready > 0) return IoStatus::Done;
    if (ready < 0 && errno != EINTR) return IoStatus::Failed;
  }
}

// Tries to send first and waits only when the socket is full. A partial send shortens the view, so
// the next pass goes on where the last one ended.
IoStatus writeAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const auto status = waitFor(fd, POLLOUT, deadline); status != IoStatus::Done) {
        return status;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return errno == EPIPE || errno == ECONNRESET ? IoStatus::Closed : IoStatus::Failed;
    }
  }
  return IoStatus::Done;
}

// Clears `out` first, so the client can reuse one string for the prefix and then the body. A peer
// that closes early gives Closed, and `out` then holds only the part that arrived.
IoStatus readExactly(int fd, std::size_t count, std::string& out, Clock::time_point deadline) {
  out.clear();
  while (out.size() < count) {
    char chunk[16384];
    const std::size_t wanted = std::min(sizeof chunk, count - out.size());
    const ssize_t n = ::recv(fd, chunk, wanted, 0);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return IoStatus::Closed;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const auto status = waitFor(fd, POLLIN, deadline); status != IoStatus::Done) {
        return status;
      }
    } else if (errno != EINTR) {
      return errno == ECONNRESET ? IoStatus::Closed : IoStatus::Failed;
    }
  }
  return IoStatus::Done;
}

}  // namespace

std::optional<MessageRequest> decodeMessageRequest(std::string_view request) {
  // Only the binary form goes on to parsePlist(); a property list in another format is refused
  // here.
  if (!request.starts_with(kBinaryPlistMagic)) return std::nullopt;
  const auto parsed = parsePlist(request);
  return parsed ? messageFields(*parsed) : std::nullopt;
}

// One client's progress. `input` collects the prefix and the request, `written` counts the bytes
// of `output` already sent, and `writing` decides which event the loop polls for. Setting `done`
// only asks for the close, which run() carries out.
struct MessageCentreServer::Connection {
  // Owned without a destructor: run() closes it when it drops the connection or ends.
  int fd = -1;
  Clock::time_point deadline;
  std::string input;
  std::string output;
  std::size_t written = 0;
  bool writing = false;
  bool done = false;
};

std::unique_ptr<MessageCentreServer> MessageCentreServer::create(const std::string& centreName,
                                                                 const std::string& folder,
                                                                 MessageCentreOptions options) {
  requireValidCentreName(centreName);
  prepareRuntimeFolder(folder);
  const std::string socketPath = socketPathFor(folder, centreName);
  sockaddr_un address{};
  // Serves only as a length check, made before anything is opened; bindOwnerOnly() takes the path
  // itself.
  if (!makeAddress(socketPath, address)) failToServe(centreName, "socket path too long");

  // The lock shows which server owns the name; holding it, the server may remove a socket left
  // by one that ended, without removing that of one that runs.
  const std::string lockPath = folder + "/msg-" + centreName + ".lock";
  // O_NOFOLLOW refuses a symbolic link at this path. O_CLOEXEC keeps a program started later from
  // inheriting the descriptor and with it the lock, which would hold the name after this server
  // ended.
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) failToServe(centreName, lockPath + ": " + systemError());
  // LOCK_NB makes a taken name fail at once instead of waiting for the other server to end.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    failToServe(centreName, "another server of that name runs in " + folder);
  }
  ::unlink(socketPath.c_str());
  const int listenFd =
      unix_socket::bindOwnerOnly(socketPath, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Skipped when binding failed, so errno still describes that failure.
  const int wakeFd = listenFd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd < 0 || wakeFd < 0 || ::listen(listenFd, 64) != 0) {
    // Taken before the descriptors are closed, because close() may change errno.
    const std::string error = systemError();
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    ::close(lockFd);
    failToServe(centreName, socketPath + ": " + error);
  }
  return std::unique_ptr<MessageCentreServer>(
      new MessageCentreServer(centreName, socketPath, options, lockFd, listenFd, wakeFd));
}

MessageCentreServer::MessageCentreServer(std::string centreName, std::string socketPath,
                                         MessageCentreOptions options, int lockFd, int listenFd,
                                         int wakeFd)
    : m_centreName(std::move(centreName)),
      m_socketPath(std::move(socketPath)),
      m_options(options),
      m_lockFd(lockFd),
      m_listenFd(listenFd),
      m_wakeFd(wakeFd) {}

// The thread is joined before the descriptors it polls are closed. The lock file itself stays: if
// it were unlinked, two servers could each lock a different file under the same path.
MessageCentreServer::~MessageCentreServer() {
  if (m_thread.joinable()) {
    stop();
    m_thread.join();
  }
  // Removed before the lock is released, so a server that takes the name next keeps its socket.
  ::unlink(m_socketPath.c_str());
  ::close(m_listenFd);
  ::close(m_wakeFd);
  ::close(m_lockFd);
}

// Registering a name again replaces its handler. This may happen while the server runs, since
// answer() looks handlers up under the same mutex.
void MessageCentreServer::registerMessage(std::string messageName, Handler handler) {
  std::lock_guard lock(m_mutex);
  m_handlers[std::move(messageName)] = std::move(handler);
}

void MessageCentreServer::start() {
  std::lock_guard lock(m_mutex);
  // A thread whose loop has ended stays joinable until the destructor joins it, so start()
  // succeeds at most once per server.
  if (m_serving || m_thread.joinable()) {
    throw Exception("NSInternalInconsistencyException",
                    "Message centre " + m_centreName + " is serving already");
  }
  m_thread = std::thread([this] { run(); });
}

// Adds to the eventfd's counter, which wakes the loop's poll(). The counter keeps its value, so a
// stop() that comes before the loop first polls is not lost.
void MessageCentreServer::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void MessageCentreServer::logRefusal(const std::string& what) const {
  logf("Message centre {}: {}", m_centreName, what);
}

void MessageCentreServer::run() {
  {
    std::lock_guard lock(m_mutex);
    if (m_serving) {
      throw Exception("NSInternalInconsistencyException",
                      "Message centre " + m_centreName + " is serving already");
    }
    m_serving = true;
  }
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({m_wakeFd, POLLIN, 0});
    fds.push_back({m_listenFd, POLLIN, 0});
    // Without connections there is no deadline to meet, and the timeout stays at -1, which waits
    // until a descriptor is ready.
    auto nextDeadline = Clock::time_point::max();
    for (const auto& connection : connections) {
      fds.push_back(
          {connection->fd, static_cast<short>(connection->writing ? POLLOUT : POLLIN), 0});
      nextDeadline = std::min(nextDeadline, connection->deadline);
    }
    int timeout = -1;
    if (!connections.empty()) {
      // Rounded up so that poll() does not return just short of the deadline and spin: 0.4 ms left
      // waits 1 ms. A deadline already past gives 0, not a negative value that would wait without
      // end.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      logRefusal("stops serving: " + systemError());
      break;
    }
    // Looked at before the connections, so a stop wins over requests that are ready; connections
    // still open are closed without an answer.
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      // Resets the counter, so this stop does not also end a later run().
      [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
      break;
    }

    const auto now = Clock::now();
    // Connection i sits at fds[i + 2], after the wake and listening descriptors. That holds only
    // while the list is unchanged since the poll, so finished connections are erased after this
    // loop and new ones are added last.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = *connections[i];
      if (fds[i + 2].revents != 0) {
        serve(connection);
      } else if (now >= connection.deadline) {
        logRefusal(std::string("dropped a connection that did not ") +
                   (connection.writing ? "read its answer" : "send its request") + " within " +
                   std::to_string(m_options.requestTimeout.count()) + " ms");
        connection.done = true;
      }
    }
    std::erase_if(connections, [](const std::unique_ptr<Connection>& connection) {
      if (!connection->done) return false;
      ::close(connection->fd);
      return true;
    });

    if ((fds[1].revents & POLLIN) == 0) continue;
    // Takes every waiting client until accept4() fails, normally because none is left; the
    // listening socket does not block. New connections are first polled in the next round.
    for (;;) {
      const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      const auto uid = peerUid(fd);
      // Decided before a byte is read, so another user's request is never parsed.
      if (!isOwnUser(uid)) {
        logRefusal("refused a connection from uid " + (uid ? std::to_string(*uid) : "unknown"));
        ::close(fd);
      } else if (connections.size() >= m_options.maxConnections) {
        logRefusal("refused a connection: " + std::to_string(connections.size()) +
                   " connections are being served");
        ::close(fd);
      } else {
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->deadline = Clock::now() + m_options.requestTimeout;
        connections.push_back(std::move(connection));
      }
    }
  }
  for (const auto& connection : connections) ::close(connection->fd);
  std::lock_guard lock(m_mutex);
  m_serving = false;
}

// Called when poll() reports the connection. Once the request is complete it goes straight on to
// sending, without another round of the loop; if the socket fills up, `written` marks where the
// next call resumes.
void MessageCentreServer::serve(Connection& connection) {
  if (!connection.writing) {
    readRequest(connection);
    if (!connection.writing) return;
  }
  while (connection.written < connection.output.size()) {
    const ssize_t n = ::send(connection.fd, connection.output.data() + connection.written,
                             connection.output.size() - connection.written, MSG_NOSIGNAL);
    if (n > 0) {
      connection.written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Full (poll says when to go on) or gone (the client gave up).
      if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) connection.done = true;
      return;
    }
  }
  connection.done = true;
}

// Can be resumed: what has arrived stays in `input`, and its size tells how far the frame has
// come. For a request of 300 bytes the target is first 4 bytes, then 4 + 300 = 304, and reaching
// it hands the last 300 to answer().
void MessageCentreServer::readRequest(Connection& connection) {
  for (;;) {
    // Only what the frame needs is read: first the prefix, then the request it announces.
    std::size_t wanted = kFramePrefixBytes;
    if (connection.input.size() >= kFramePrefixBytes) {
      const std::uint32_t length = frameLength(connection.input);
      // Tested as soon as the prefix is there and before any of the body is read, so `input`
      // cannot grow beyond the prefix plus maxRequestBytes.
      if (length == 0 || length > m_options.maxRequestBytes) {
        logRefusal("refused a request of " + std::to_string(length) + " bytes (the limit is " +
                   std::to_string(m_options.maxRequestBytes) + ")");
        connection.done = true;
        return;
      }
      wanted += length;
    }
    if (connection.input.size() == wanted && wanted > kFramePrefixBytes) {
      answer(connection, std::string_view(connection.input).substr(kFramePrefixBytes));
      return;
    }
    char chunk[16384];
    const std::size_t count = std::min(sizeof chunk, wanted - connection.input.size());
    const ssize_t n = ::recv(connection.fd, chunk, count, 0);
    if (n > 0) {
      connection.input.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Nothing more for now, or the client went away before finishing its request.
      if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) connection.done = true;
      return;
    }
  }
}

// Runs the handler on the serving thread, so other connections wait until it returns. A request
// that is no message is dropped without an answer, which the client sees as a closed connection.
void MessageCentreServer::answer(Connection& connection, std::string_view request) {
  const auto fields = decodeMessageRequest(request);
  if (!fields) {
    logRefusal("refused a request that is not a message");
    connection.done = true;
    return;
  }
  const std::string* name = &fields->name;
  const std::optional<PlistDictionary>& userInfo = fields->userInfo;

  // Copied under the lock and called after it is released, so a handler may itself register
  // messages, and replacing it meanwhile does not disturb this call.
  Handler handler;
  {
    std::lock_guard lock(m_mutex);
    if (const auto found = m_handlers.find(*name); found != m_handlers.end()) {
      handler = found->second;
    }
  }
  PlistDictionary answerDictionary;
  // The server answers every client of the process, so a failing handler costs only its own
  // answer.
  try {
    // With no handler, or one that returns nothing, the dictionary stays empty and the client
    // reports NoReply.
    if (handler) {
      if (auto reply = handler(*name, userInfo)) answerDictionary["reply"] = std::move(*reply);
    }
    // Inside the try as well, so a reply that cannot be serialised also falls back to an empty
    // answer.
    connection.output = framed(serializePlist(answerDictionary, PlistFormat::Binary));
  } catch (const Exception& exception) {
    logRefusal("the answer to " + *name + " failed: " + exception.name() + ": " +
               exception.reason());
    connection.output = framed(serializePlist(PlistDictionary{}, PlistFormat::Binary));
  } catch (const std::exception& exception) {
    logRefusal("the answer to " + *name + " failed: " + exception.what());
    connection.output = framed(serializePlist(PlistDictionary{}, PlistFormat::Binary));
  }
  connection.writing = true;
  // A fresh deadline, so time spent reading the request or in the handler does not shorten the
  // client's time to take the answer.
  connection.deadline = Clock::now() + m_options.requestTimeout;
}

MessageCentreClient::MessageCentreClient(const std::string& centreName, const std::string& folder)
    : m_socketPath(socketPathFor(folder, centreName)) {
  requireValidCentreName(centreName);
}

MessageResult MessageCentreClient::sendMessageAndReceiveReply(
    std::string_view messageName, const std::optional<PlistDictionary>& userInfo,
    std::chrono::milliseconds timeout) const {
  // One deadline for the whole exchange: with a timeout of 500 ms, 200 ms spent sending leave 300
  // ms for the answer.
  const auto deadline = Clock::now() + timeout;
  PlistDictionary request{{"message", PlistValue(messageName)}};
  if (userInfo) request["userInfo"] = *userInfo;
  std::string payload;
  try {
    payload = serializePlist(request, PlistFormat::Binary);
  } catch (const Exception&) {
    return {};
  }
  // An oversized request ends here, before a socket is opened.
  if (payload.size() > kMaxMessageRequestBytes) return {};

  sockaddr_un address{};
  if (!makeAddress(m_socketPath, address)) return {MessageOutcome::Unavailable, std::nullopt};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Closes the socket on each return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Even without blocking, a Unix stream connect succeeds or fails at once. A full backlog
  // therefore counts as Unavailable too, like a missing socket.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {MessageOutcome::Unavailable, std::nullopt};
  }
  // Checked before anything is sent, so a socket put in the server's place by another user
  // learns nothing.
  if (!isOwnUser(peerUid(fd))) {
    return {MessageOutcome::UntrustedServer, std::nullopt};
  }

  // A server that closes without answering, as it does for a request it refuses, counts as Failed.
  const auto outcomeOf = [](IoStatus status) {
    return status == IoStatus::TimedOut ? MessageOutcome::TimedOut : MessageOutcome::Failed;
  };
  if (const auto status = writeAll(fd, framed(payload), deadline); status != IoStatus::Done) {
    return {outcomeOf(status), std::nullopt};
  }
  std::string bytes;
  if (const auto status = readExactly(fd, kFramePrefixBytes, bytes, deadline);
      status != IoStatus::Done) {
    return {outcomeOf(status), std::nullopt};
  }
  const std::uint32_t length = frameLength(bytes);
  // Checked before the body is read, so a wrong prefix cannot make the client collect more than
  // the limit.
  if (length == 0 || length > kMaxMessageReplyBytes) return {};
  if (const auto status = readExactly(fd, length, bytes, deadline); status != IoStatus::Done) {
    return {outcomeOf(status), std::nullopt};
  }
  const auto parsed = parsePlist(bytes);
  const PlistDictionary* answer = parsed ? parsed->asDictionary() : nullptr;
  if (!answer) return {};
  const auto reply = answer->find("reply");
  // An answer without "reply" is a proper outcome: the server was reached but had no handler, no
  // reply or a failing handler.
  if (reply == answer->end()) return {MessageOutcome::NoReply, std::nullopt};
  if (const PlistDictionary* dictionary = reply->second.asDictionary()) {
    return {MessageOutcome::Replied, *dictionary};
  }
  return {};
}

}  // namespace platform
