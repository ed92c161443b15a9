/*
 * Exercises a message centre's server and client end to end over real Unix sockets. Most tests
 * give a temporary folder its own server and then talk to it in one of three ways: through the
 * client class, through raw sockets that can send bytes no client would, or from child processes,
 * which may run as another user. Captured log lines show why a connection was refused, and a
 * following ping shows that the server still answers. The tests share no state beyond the centre
 * name, since each has its own folder, and the two that switch users skip unless run as root.
 */
#include "platform/message_centre.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/exception.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_folder.h"

namespace {

using platform::MessageCentreClient;
using platform::MessageCentreServer;
using platform::MessageOutcome;
using platform::PlistDictionary;
using platform::PlistValue;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::ChildProcess;
using testing_support::TempFolder;
using namespace std::chrono_literals;

// The name is also spelled out in the socket paths and log lines that tests compare with, so a
// change here has to be made there too.
constexpr const char* kCentre = "org.quillsort.test";
// An upper bound for a slow machine, not a delay: the waits that use it end as soon as the answer,
// line or close arrives.
constexpr auto kWait = 10s;

// Child processes report outcomes as text, so the parent compares these strings. The switch has no
// default, which lets a compiler warn when an enumerator is added; "?" is reached only by a value
// outside the enumeration.
std::string outcomeText(MessageOutcome outcome) {
  switch (outcome) {
    case MessageOutcome::Replied:
      return "Replied";
    case MessageOutcome::NoReply:
      return "NoReply";
    case MessageOutcome::Unavailable:
      return "Unavailable";
    case MessageOutcome::UntrustedServer:
      return "UntrustedServer";
    case MessageOutcome::TimedOut:
      return "TimedOut";
    case MessageOutcome::Failed:
      return "Failed";
  }
  return "?";
}

// Gives the caller a connected descriptor to close, or -1 when nothing accepts connections at the
// path.
int connectTo(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed because string::copy below writes no terminator; copying at most one byte less than the
  // array leaves a zero at the end.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends before closing the connection, within kWait.
std::string readToEnd(int fd) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again; a time-out and an
    // interrupted poll both just go round.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Closing with request bytes still unread can surface here as a reset instead of an end of
    // file, so an error counts as closed too.
    if (n <= 0) return received;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  // The marker makes a connection that was never closed differ from an empty answer, so a
  // comparison with "" fails instead of passing by accident.
  return received + "(still open)";
}

// Takes the length apart from the payload so that a test can announce more than it sends.
std::string frame(const std::string& payload, std::uint32_t length) {
  std::string bytes;
  // Most significant byte first: 65537 is 0x00010001 and goes out as 00 01 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((length >> shift) & 0xff);
  return bytes + payload;
}

// The honest form, whose prefix matches the payload.
std::string frame(const std::string& payload) {
  return frame(payload, static_cast<std::uint32_t>(payload.size()));
}

std::string binary(const PlistValue& value) {
  return platform::serializePlist(value, platform::PlistFormat::Binary);
}

// A well-formed "ping" request padded to exactly `size` bytes.
std::string pingRequestOfSize(std::size_t size) {
  // The padding's overhead barely changes with its length, so a few corrections find the size.
  std::size_t pad = size / 2;
  // With an overhead of h bytes, a target of 65536 starts at pad 32768 and encodes to 32768 + h,
  // so the next pad is 65536 - h. That fits unless h itself moved because the format's size fields
  // grew wider, which a further round corrects.
  for (int attempt = 0; attempt < 10; ++attempt) {
    PlistDictionary userInfo{{"pad", std::string(pad, 'p')}};
    std::string bytes = binary(PlistDictionary{{"message", "ping"}, {"userInfo", userInfo}});
    if (bytes.size() == size) return bytes;
    // Adding before subtracting keeps the unsigned arithmetic right when the attempt came out too
    // long and the pad must shrink.
    pad = pad + size - bytes.size();
  }
  ADD_FAILURE() << "no request of " << size << " bytes";
  return {};
}

// Makes one connection per call and returns everything the server sent on it, length prefix
// included; "" means it closed without an answer.
std::string sendRaw(const std::string& socketPath, const std::string& bytes) {
  const int fd = connectTo(socketPath);
  EXPECT_GE(fd, 0);
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error;
  // otherwise SIGPIPE would end the whole test program.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  std::string answer = readToEnd(fd);
  ::close(fd);
  return answer;
}

// Uses a new client and connection each time, so Replied shows that the server is serving at that
// moment.
MessageOutcome ping(const std::string& folder) {
  return MessageCentreClient(kCentre, folder).sendMessageAndReceiveReply("ping", {}, kWait).outcome;
}

std::unique_ptr<MessageCentreServer> startServer(const std::string& folder,
                                                 platform::MessageCentreOptions options = {}) {
  auto server = MessageCentreServer::create(kCentre, folder, options);
  // Registered before start(), so no request can arrive while "ping" still lacks a handler.
  server->registerMessage("ping", [](std::string_view, const auto&) {
    return PlistDictionary{{"pong", "yes"}};
  });
  server->start();
  return server;
}

// Child: sends arguments[2] to centre arguments[1] in folder arguments[0], with {key: value}
// from arguments[3] and [4] when given; reports the outcome and then "key=value" per reply text.
QUILLSORT_CHILD_ROLE(ask, [](const std::vector<std::string>& arguments) {
  std::optional<PlistDictionary> userInfo;
  // Key and value come as a pair; with fewer than five arguments the message goes out with no
  // dictionary at all, which differs from an empty one.
  if (arguments.size() >= 5) userInfo = PlistDictionary{{arguments[3], arguments[4]}};
  const auto result = MessageCentreClient(arguments.at(1), arguments.at(0))
                          .sendMessageAndReceiveReply(arguments.at(2), userInfo, kWait);
  testing_support::reportToParent(outcomeText(result.outcome));
  if (result.reply) {
    for (const auto& [key, value] : *result.reply) {
      testing_support::reportToParent(key + "=" + (value.asString() ? *value.asString() : "?"));
    }
  }
  return 0;
});

// Child: as the user nobody, sends a well-formed request on a raw connection to socket
// arguments[0] and reports what came back, then asks through a client in folder arguments[1].
QUILLSORT_CHILD_ROLE(ask_as_nobody, [](const std::vector<std::string>& arguments) {
  // The group has to change first: once the user id is dropped, the process may no longer change
  // its group. Distinct exit codes tell this failure from a failed connection.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  const int fd = connectTo(arguments.at(0));
  if (fd < 0) return 3;
  const std::string request = frame(binary(PlistDictionary{{"message", "ping"}}));
  // The result is ignored because the server may refuse and close before the request is written;
  // what can be read back decides the report.
  [[maybe_unused]] const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // A connection left open also reports "answered", since readToEnd then returns its marker.
  testing_support::reportToParent(readToEnd(fd).empty() ? "closed" : "answered");
  testing_support::reportToParent(outcomeText(ping(arguments.at(1))));
  return 0;
});

// Child: as the user nobody, serves the test centre in folder arguments[0] until it is killed.
QUILLSORT_CHILD_ROLE(serve_as_nobody, [](const std::vector<std::string>& arguments) {
  // Dropped before create(), so that the socket and the serving process belong to the other user.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  auto server = MessageCentreServer::create(kCentre, arguments.at(0));
  server->registerMessage("ping", [](std::string_view, const auto&) {
    return PlistDictionary{{"pong", "yes"}};
  });
  // The socket is bound by now, so the parent may connect at once even if run() has not begun.
  testing_support::reportToParent("ready");
  server->run();
  return 0;
});

TEST(MessageCentreTest, AnotherProcessGetsTheRepliesOfTheHandlers) {
  TempFolder folder;
  auto server = startServer(folder.path());
  server->registerMessage("fieldsForRelevantMsg", [](std::string_view, const auto&) {
    return PlistDictionary{{"Subject", "Hi"}, {"Sender", "ann@example.org"}};
  });
  // Hands back what came in, so a request without userInfo yields no reply; the cases below use
  // both.
  server->registerMessage("echo", [](std::string_view, const auto& userInfo) { return userInfo; });
  server->registerMessage(
      "nothing", [](std::string_view, const auto&) { return std::optional<PlistDictionary>(); });
  server->registerMessage("throws",
                          [](std::string_view, const auto&) -> std::optional<PlistDictionary> {
                            throw platform::Exception("NSRangeException", "index 0 beyond bounds");
                          });
  testing_support::LogCapture log;

  // Expected lines follow the dictionary's key order: Sender comes before Subject although the
  // handler names Subject first.
  const struct {
    const char* message;
    std::vector<std::string> userInfo;
    std::vector<std::string> reported;
  } cases[] = {
      {"fieldsForRelevantMsg", {}, {"Replied", "Sender=ann@example.org", "Subject=Hi"}},
      {"echo",
       {"Folder", "imap://ann@example.org/INBOX"},
       {"Replied", "Folder=imap://ann@example.org/INBOX"}},
      {"echo", {}, {"NoReply"}},
      {"unknownMessage", {}, {"NoReply"}},
      {"nothing", {}, {"NoReply"}},
      {"throws", {}, {"NoReply"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.message);
    std::vector<std::string> arguments = {folder.path(), kCentre, testCase.message};
    arguments.insert(arguments.end(), testCase.userInfo.begin(), testCase.userInfo.end());
    ChildProcess child("ask", arguments);
    std::vector<std::string> reported;
    while (const auto line = child.readLine(kWait)) reported.push_back(*line);
    EXPECT_EQ(child.waitForExit(kWait), 0);
    EXPECT_THAT(reported, ElementsAreArray(testCase.reported));
  }
  // Just the throwing handler leaves a line; an unknown message and a handler returning nothing
  // look the same to the client and are not logged.
  EXPECT_THAT(log.lines(), ElementsAre("Message centre org.quillsort.test: the answer to throws "
                                       "failed: NSRangeException: index 0 beyond bounds"));
}

TEST(MessageCentreTest, MalformedAndOversizedRequestsAreRefusedAndServingGoesOn) {
  TempFolder folder;
  auto server = startServer(folder.path());
  const std::string refusedMessage = "refused a request that is not a message";
  const std::size_t limit = platform::kMaxMessageRequestBytes;
  // The limit counts the property list without its prefix, so the largest accepted request puts
  // 65536 + 4 = 65540 bytes on the wire. The 4 GiB case sends nothing but its prefix, so the
  // refusal has to come from the announced length alone.
  const struct {
    const char* name;
    std::string bytes;
    std::string logged;  // "" when the request is answered
  } cases[] = {
      {"at the limit", frame(pingRequestOfSize(limit)), ""},
      {"one past the limit", frame(pingRequestOfSize(limit + 1)),
       "refused a request of 65537 bytes (the limit is 65536)"},
      {"announces 4 GiB", frame("", 0xffffffffu),
       "refused a request of 4294967295 bytes (the limit is 65536)"},
      {"empty frame", frame(""), "refused a request of 0 bytes (the limit is 65536)"},
      {"not a property list", frame("hello, server"), refusedMessage},
      {"truncated property list", frame(binary(PlistDictionary{{"message", "ping"}}).substr(0, 20)),
       refusedMessage},
      {"XML property list",
       frame(platform::serializePlist(PlistDictionary{{"message", "ping"}},
                                      platform::PlistFormat::Xml)),
       refusedMessage},
      {"array at the root", frame(binary(platform::PlistArray{"ping"})), refusedMessage},
      {"message not a text", frame(binary(PlistDictionary{{"message", 5}})), refusedMessage},
      {"userInfo not a dictionary",
       frame(binary(PlistDictionary{{"message", "ping"}, {"userInfo", "x"}})), refusedMessage},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new capture for each case keeps one refusal's line out of the next comparison.
    testing_support::LogCapture log;
    const std::string answer = sendRaw(server->socketPath(), testCase.bytes);
    if (testCase.logged.empty()) {
      EXPECT_THAT(answer, HasSubstr("pong"));
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(answer, "");
      // Read without waiting, so the test needs the server to log a refusal before the close that
      // ends readToEnd.
      EXPECT_THAT(log.lines(),
                  ElementsAre("Message centre org.quillsort.test: " + testCase.logged));
    }
    EXPECT_EQ(ping(folder.path()), MessageOutcome::Replied);
  }
}

TEST(MessageCentreTest, ASilentClientIsDroppedWithoutHoldingOthersUp) {
  TempFolder folder;
  // Short, to keep the test quick; the value also appears in the expected log line.
  auto server = startServer(folder.path(), {.requestTimeout = 300ms});
  testing_support::LogCapture log;
  const int silent = connectTo(server->socketPath());
  ASSERT_GE(silent, 0);
  // Half of the four-byte length prefix, so the server can neither decode nor refuse the request
  // and has to wait for the rest.
  ASSERT_EQ(::send(silent, "\0\0", 2, MSG_NOSIGNAL), 2);

  EXPECT_EQ(ping(folder.path()), MessageOutcome::Replied);
  // Blocks until the server closes the connection, which puts the log check after the time-out.
  EXPECT_EQ(readToEnd(silent), "");
  ::close(silent);
  EXPECT_THAT(log.lines(), ElementsAre("Message centre org.quillsort.test: dropped a connection "
                                       "that did not send its request within 300 ms"));
  EXPECT_EQ(ping(folder.path()), MessageOutcome::Replied);
}

TEST(MessageCentreTest, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempFolder folder;
  auto server = startServer(folder.path());
  // Open the way, as a mistaken setup would, so only the credential checks stand in between.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
  // Connecting to a Unix socket needs write permission on it, and 0711 above lets others pass
  // through the folder without listing it.
  ASSERT_EQ(::chmod(server->socketPath().c_str(), 0666), 0);
  testing_support::LogCapture log;

  ChildProcess intruder("ask_as_nobody", {server->socketPath(), folder.path()});
  EXPECT_EQ(intruder.readLine(kWait), "closed");
  // Its own client will not even talk to a server of another user.
  EXPECT_EQ(intruder.readLine(kWait), "UntrustedServer");
  EXPECT_EQ(intruder.waitForExit(kWait), 0);
  // Both its connections were refused: the client's own check comes after connecting.
  const std::string refusal =
      "Message centre org.quillsort.test: refused a connection from uid 65534";
  // The server logs each refusal on its own thread, possibly after the child has moved on, so
  // wait (bounded) for both lines.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (log.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(log.lines(), ElementsAre(refusal, refusal));
  EXPECT_EQ(ping(folder.path()), MessageOutcome::Replied);
}

TEST(MessageCentreTest, AServerOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempFolder folder;
  // The child gives up root before it creates its server, so the folder has to belong to the user
  // it becomes.
  ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
  ChildProcess server("serve_as_nobody", {folder.path()});
  ASSERT_EQ(server.readLine(kWait), "ready");
  EXPECT_EQ(ping(folder.path()), MessageOutcome::UntrustedServer);
}

TEST(MessageCentreTest, ServersAreCreatedOnlyUnderValidFreeNames) {
  TempFolder folder;
  const struct {
    const char* name;
    std::string centre;
  } invalidNames[] = {
      {"empty", ""},
      {"parent folder", ".."},
      {"path", "../etc/passwd"},
      {"slash", "org/x"},
      {"too long", std::string(65, 'a')},
      {"space", "org quillsort"},
  };
  for (const auto& testCase : invalidNames) {
    SCOPED_TRACE(testCase.name);
    try {
      (void)MessageCentreServer::create(testCase.centre, folder.path());
      ADD_FAILURE() << "created";
    } catch (const platform::Exception& exception) {
      EXPECT_EQ(exception.name(), "NSInvalidArgumentException");
    }
    // The client must reject the same names as the server, and already in its constructor, before
    // any message is sent.
    EXPECT_THROW(MessageCentreClient(testCase.centre, folder.path()), platform::Exception);
  }

  // A socket left by a server that ended is taken over; a running server's name is not.
  const std::string socketPath = folder.path() + "/msg-org.quillsort.test.sock";
  {
    // Closing a bound socket does not remove its file, so this leaves what a server that ended
    // abruptly would leave.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto server = startServer(folder.path());
  EXPECT_EQ(ping(folder.path()), MessageOutcome::Replied);
  try {
    (void)MessageCentreServer::create(kCentre, folder.path());
    ADD_FAILURE() << "created a second server";
  } catch (const platform::Exception& exception) {
    EXPECT_EQ(exception.name(), "NSInternalInconsistencyException");
    EXPECT_THAT(exception.reason(), HasSubstr("another server of that name runs"));
  }
  // The failed attempt must not have taken the socket away from the server that runs.
  EXPECT_EQ(ping(folder.path()), MessageOutcome::Replied);
  // Destroying the server frees the name: clients find nobody, and a new server can then be
  // created in the same folder.
  server.reset();
  EXPECT_EQ(ping(folder.path()), MessageOutcome::Unavailable);
  server = startServer(folder.path());
  EXPECT_EQ(ping(folder.path()), MessageOutcome::Replied);
}

TEST(MessageCentreTest, RunServesOnTheCallingThreadUntilStopped) {
  TempFolder folder;
  auto server = MessageCentreServer::create(kCentre, folder.path());
  std::thread::id handlerThread;
  server->registerMessage("ping", [&](std::string_view, const auto&) {
    handlerThread = std::this_thread::get_id();
    // Calls stop() from inside the handler, while its own request is still waiting for the reply.
    server->stop();
    return PlistDictionary{{"pong", "yes"}};
  });
  std::thread serving([&] { server->run(); });
  // Taken before join(), after which the thread object no longer holds this id.
  const auto servingId = serving.get_id();
  // The request in hand is still answered after stop().
  EXPECT_EQ(ping(folder.path()), MessageOutcome::Replied);
  serving.join();
  // Reading handlerThread needs no lock here, because join() has already ordered the handler's
  // write before it.
  EXPECT_EQ(handlerThread, servingId);
}

TEST(MessageCentreTest, TheClientGivesUpAtItsTimeout) {
  // Given a socket that takes connections but never answers, expect the client to time out.
  TempFolder folder;
  // Has to match the path the client derives from the centre name, or the outcome would be
  // Unavailable.
  const std::string socketPath = folder.path() + "/msg-org.quillsort.test.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Without any accept(), the kernel still completes connections into the backlog, so the client
  // connects, finds a socket of its own user, and then waits in vain for the answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  const auto result =
      MessageCentreClient(kCentre, folder.path()).sendMessageAndReceiveReply("ping", {}, 200ms);
  EXPECT_EQ(result.outcome, MessageOutcome::TimedOut);
  EXPECT_FALSE(result.reply);
  ::close(fd);
}

}  // namespace
