#include "hosts/mail/web_view.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>

#include "hosts/mail/mail_host_notification_tap.h"
#include "hosts/mail/mailbox_list.h"
#include "hosts/mail/maildir_library.h"
#include "hosts/mail/message_text.h"
#include "mail/host/hook_points.h"
#include "mail/host/message_link.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/hook_runtime.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/system_sounds.h"

namespace webview {

namespace {

namespace fs = std::filesystem;
namespace hp = mailhost::hook_points;
using nlohmann::json;

constexpr std::string_view kCookieName = "quillsort_view";
// The user info key under which a notification names its message's library ID.
constexpr std::string_view kNotificationLibraryIDKey = "QuillsortNotification_libraryID";
// A larger limit is refused with status 400, not cut down to this value.
constexpr std::size_t kMaxRowsPerWindow = 100;
// Lists kept for open pages; the one unused longest goes first.
constexpr std::size_t kMaxLists = 16;
// Bounds the presence map, as page ids are made up by the pages and could otherwise grow it
// without end.
constexpr std::size_t kMaxPresencePages = 64;
// Bounds only the list of times; the count of vibrations goes on past it.
constexpr std::size_t kMaxVibrationsKept = 50;
// The server refuses a longer body itself, before a handler parses it as JSON.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

// Scripts, styles and requests may only come from this server's own address. Images may also be
// data: URLs, because pictureURL() hands out row pictures in that form.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Gives two hex digits for each random byte, high half first: 0xA7 becomes "a7", and 16 bytes
// become 32 digits.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
    // filled.
    const ssize_t got = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (got < 0) {
      // A signal came in before any byte was delivered; nothing is lost by asking again.
      if (errno == EINTR) continue;
      throw platform::Exception("WebViewError", "no random secret could be had");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : buffer) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// Compares without stopping at the first difference, so timing tells nothing of the secret.
bool equalSecrets(std::string_view a, std::string_view b) {
  // Leaving early here shows only the length, which is fixed by randomHex() and no secret.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Walks the "name=value" pairs of the Cookie header and answers the first whose name matches
// exactly, or nothing. For "a=1; b=2" the steps are "a=1" and " b=2", whose leading space is
// dropped before the names are compared.
std::optional<std::string> cookieValue(const httplib::Request& request, std::string_view name) {
  const std::string header = request.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    // When no ";" is left, end is npos: substr then takes all the remaining text, and rest becomes
    // empty, which ends the loop.
    const std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    // The views point into the local header text, so the value has to be copied out before
    // returning.
    if (pair.substr(0, equals) == name) return std::string(pair.substr(equals + 1));
  }
  return std::nullopt;
}

// JSON text that is also safe inside HTML: "<", ">" and "&" only occur in strings, where their
// escapes mean the same.
std::string jsonText(const json& value) {
  // Message headers may hold bytes that are not valid UTF-8. With the replace handler they become
  // U+FFFD, where the default handler would throw and lose the whole answer.
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        safe += "\\u003c";
        break;
      case '>':
        safe += "\\u003e";
        break;
      case '&':
        safe += "\\u0026";
        break;
      default:
        safe += c;
    }
  }
  return safe;
}

void answerJson(httplib::Response& response, const json& value) {
  response.set_content(jsonText(value), "application/json; charset=utf-8");
}

void answerError(httplib::Response& response, int status, std::string_view message) {
  response.status = status;
  answerJson(response, json{{"error", message}});
}

json optionalText(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// Turns each three bytes into four characters of six bits and pads a short last group with "=".
// The single byte 0x4D gives the chunk 0x4D0000, whose first two groups are 19 and 16, so the text
// is "TQ==".
std::string base64(const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Rounds up to whole groups: 4 bytes make (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) |
                                (i + 1 < data.size() ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < data.size() ? std::uint32_t{data[i + 2]} : 0);
    text += kAlphabet[(chunk >> 18) & 63];
    text += kAlphabet[(chunk >> 12) & 63];
    text += i + 1 < data.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    text += i + 2 < data.size() ? kAlphabet[chunk & 63] : '=';
  }
  return text;
}

// Besides giving the content type, this is the list of what may be served: servePage() answers 404
// for an extension that is not in it. Matching is exact, so ".PNG" is not found.
const std::map<std::string, std::string, std::less<>>& pageTypes() {
  static const std::map<std::string, std::string, std::less<>> types{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}};
  return types;
}

// Whether a request path names a file inside the pages folder by its own name: relative, no
// empty, "." or ".." step, no backslash or control character.
bool isPlainPagePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // The bound is "<=" so that a trailing slash is looked at too: in "css/" the last step starts at
  // the end of the text, is empty, and the path is refused.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view step = path.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return std::none_of(path.begin(), path.end(), [](char c) {
    return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// Answers nothing both when the parameter is missing and when it is not wholly a number in range,
// so a caller's value_or() default covers both cases.
std::optional<std::int64_t> integerParameter(const httplib::Request& request, const char* name) {
  if (!request.has_param(name)) return std::nullopt;
  const std::string text = request.get_param_value(name);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that doesn't fit. Comparing end with the end of the
  // text refuses "12x", which would otherwise count as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The member `key` of `object`, or null when it has none.
const json& member(const json& object, std::string_view key) {
  // Static, so that the returned reference stays valid after the call. Type checks such as
  // is_string() fail on null, so callers need no separate test for a missing member.
  static const json kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// Answers the body only when it is a JSON object; malformed text, arrays and plain values all give
// nothing. Callers may therefore use member() on the result right away.
std::optional<json> jsonBody(const httplib::Request& request) {
  json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A page id as the pages make them: 1 to 64 letters, digits and "-".
bool isPageID(const std::string& id) {
  // The cast keeps a negative char from reaching isalnum, for which that would be undefined
  // behaviour.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

std::optional<std::uint32_t> notificationLibraryID(
    const platform::LocalNotification& notification) {
  const auto found = notification.userInfo.find(kNotificationLibraryIDKey);
  if (found == notification.userInfo.end()) return std::nullopt;
  const auto value = found->second.asInteger();
  // Checked before the cast, which would otherwise wrap: 4294967296 would turn into message 0.
  if (!value || *value < 0 || *value > std::int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const auto& part : texts) {
    // The separator depends on the text so far, not on the position, so empty parts at the start
    // leave no stray comma.
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

// The field holds one text, a list of texts or neither; the last gives an empty text.
std::string addressText(const mailhost::AddressField& field) {
  if (const auto* one = std::get_if<std::string>(&field)) return *one;
  if (const auto* list = std::get_if<std::vector<std::string>>(&field)) return joined(*list);
  return {};
}

// Uses the first Date header and answers nothing when the message has no headers or no such
// header.
std::optional<std::int64_t> dateOf(const mailhost::Message& message) {
  const auto headers = message.headers();
  if (!headers) return std::nullopt;
  const auto values = headers->headersForKey("Date");
  if (!values || values->empty()) return std::nullopt;
  return maildir::secondsOfDateHeader(values->front());
}

}  // namespace

// The state falls into groups by who may touch it: values fixed before the threads start, members
// used on the main thread only, and two sets under m_vibrationMutex and m_presenceMutex. Neither
// mutex may be held while waiting for the main thread, since tapNotification() takes
// m_presenceMutex there.
class WebView::Impl {
 public:
  Impl(std::shared_ptr<maildir::MaildirLibrary> library, WebViewOptions options)
      : m_library(std::move(library)),
        m_options(std::move(options)),
        m_openingKey(randomHex(16)),
        m_secret(randomHex(16)) {}

  // Needed also when start() throws halfway: a std::thread destroyed while still joinable ends the
  // process.
  ~Impl() { stop(); }

  // Call once. Everything that can fail for an ordinary reason, the folder and the port, is
  // settled on the calling thread before the observer is installed and the threads begin, so the
  // caller gets the exception.
  void start() {
    std::error_code error;
    // Kept with links resolved, because servePage() compares it step by step with the resolved
    // path of the requested file.
    m_pagesFolder = fs::canonical(m_options.pagesFolder, error);
    if (error || !fs::is_directory(m_pagesFolder)) {
      throw platform::Exception("WebViewError",
                                "no pages folder at " + m_options.pagesFolder.string());
    }
    platform::performOnMainThread([] { registerListClasses(); }, true);
    installRoutes();
    m_server.set_payload_max_length(kMaxRequestBytes);
    // Port 0 asks the system for a free port, and the one it picked is kept. When a fixed port
    // cannot be bound, m_port stays 0 and the check below reports it.
    if (m_options.port == 0) {
      m_port = m_server.bind_to_any_port("127.0.0.1");
    } else if (m_server.bind_to_port("127.0.0.1", m_options.port)) {
      m_port = m_options.port;
    }
    if (m_port <= 0) {
      throw platform::Exception("WebViewError",
                                "unable to listen on 127.0.0.1:" + std::to_string(m_options.port));
    }
    // There is one observer for the platform, so the one replaced here is kept: vibrated() passes
    // calls on to it and stop() puts it back.
    auto previous = platform::setVibrationObserver([this] { vibrated(); });
    {
      std::lock_guard lock(m_vibrationMutex);
      m_previousVibrationObserver = std::move(previous);
    }
    // listen_after_bind() blocks until m_server.stop(), hence the thread of its own.
    m_serverThread = std::thread([this] { m_server.listen_after_bind(); });
    m_watchdog = std::thread([this] { watchPresence(); });
    // The socket listens already; waiting until the server runs keeps a quick stop() from
    // missing it.
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Ends the presence thread, then the server, then gives the vibration observer back. Later calls
  // return at once, and it copes with a start() that threw before the threads were made.
  void stop() {
    {
      std::lock_guard lock(m_presenceMutex);
      if (m_stopping) return;
      // Set under the mutex the presence thread checks it with; otherwise that thread could test
      // the flag, miss the notification and sleep out its interval.
      m_stopping = true;
    }
    m_presenceChanged.notify_all();
    // The lock is released by now, which the join needs: the presence thread has to take it again
    // to see the flag.
    if (m_watchdog.joinable()) m_watchdog.join();
    m_server.stop();
    if (m_serverThread.joinable()) m_serverThread.join();
    // Without a port start() never came to installing the observer, so there is nothing to
    // restore.
    if (m_port > 0) {
      std::function<void()> previous;
      {
        std::lock_guard lock(m_vibrationMutex);
        previous = std::move(m_previousVibrationObserver);
      }
      (void)platform::setVibrationObserver(std::move(previous));
    }
  }

  [[nodiscard]] std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // After start() the value is a bound port between 1 and 65535, so the cast loses nothing.
  [[nodiscard]] std::uint16_t port() const { return static_cast<std::uint16_t>(m_port); }
  // The link is good for one use: open() marks the key as used at the first match.
  [[nodiscard]] std::string openingURL() const { return address() + "/open?key=" + m_openingKey; }

 private:
  // Requests.

  void installRoutes() {
    // Runs ahead of every route. Answering Handled ends the request there, so a refused one
    // reaches none of the handlers below, and they need no checks of their own for the sign-in.
    m_server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          addSafetyHeaders(response);
          if (const auto refusal = refusalOf(request)) {
            answerError(response, 403, *refusal);
            return httplib::Server::HandlerResponse::Handled;
          }
          return httplib::Server::HandlerResponse::Unhandled;
        });
    m_server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
      addSafetyHeaders(response);
      // This handler also runs for errors the handlers answered themselves; their body is kept. An
      // empty body means the server made the error, for instance for a path without a route.
      if (response.body.empty()) answerError(response, response.status, "not found");
    });

    m_server.Get("/open", [this](const httplib::Request& request, httplib::Response& response) {
      open(request, response);
    });
    m_server.Get("/api/accounts", [this](const httplib::Request&, httplib::Response& response) {
      answerJson(response, accounts());
    });
    m_server.Get("/api/messages",
                 [this](const httplib::Request& request, httplib::Response& response) {
                   messages(request, response);
                 });
    m_server.Post("/api/messages/open",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    openMessage(request, response);
                  });
    m_server.Get("/api/notifications", [](const httplib::Request&, httplib::Response& response) {
      answerJson(response, notifications());
    });
    m_server.Post("/api/notifications/open",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    openNotification(request, response);
                  });
    m_server.Get("/api/vibrations", [this](const httplib::Request&, httplib::Response& response) {
      answerJson(response, vibrations());
    });
    m_server.Post("/api/presence",
                  [this](const httplib::Request& request, httplib::Response& response) {
                    presence(request, response);
                  });
    m_server.Get("/api/status", [this](const httplib::Request&, httplib::Response& response) {
      answerJson(response, status());
    });
    // Must stay the last Get: routes are tried in the order they were added, and this pattern
    // matches every path, so it would hide any Get route added after it.
    m_server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      servePage(request, response);
    });
  }

  // Every answer gets these once, also an error answer made after routing.
  static void addSafetyHeaders(httplib::Response& response) {
    // set_header() adds a header rather than replacing it, so a second pass over the same answer
    // would send each of these twice.
    if (response.has_header("Content-Security-Policy")) return;
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    // Browsers still send the Referer to this server itself, which refusalOf() falls back on when
    // a request has no Origin.
    response.set_header("Referrer-Policy", "same-origin");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Cache-Control", "no-store");
  }

  // Why the request is refused, or nothing when it may go on.
  std::optional<std::string> refusalOf(const httplib::Request& request) const {
    // A page of another site that resolves its own name to 127.0.0.1 sends its own Host.
    const std::string host = request.get_header_value("Host");
    const std::string port = std::to_string(m_port);
    // The port is part of the comparison, so a Host that names only "localhost" is refused as
    // well.
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) return "unknown host";
    // This request is the one that fetches the cookie, so it cannot have one yet; open() checks
    // its key instead.
    if (request.path == "/open") return std::nullopt;
    const auto cookie = cookieValue(request, kCookieName);
    // A missing cookie and a wrong one get the same answer.
    if (!cookie || !equalSecrets(*cookie, m_secret)) return "not signed in";
    // Requests that may change something must also show that they come from one of the view's own
    // pages.
    if (request.method != "GET" && request.method != "HEAD") {
      const std::string origin = request.get_header_value("Origin");
      if (!origin.empty()) {
        if (origin != address() && origin != "http://localhost:" + port) return "other origin";
      } else {
        // Without an Origin the Referer has to prove it, and with neither header the request is
        // refused. The slash ends the port number: without it, port 8080 would also match an
        // address on port 80801.
        const std::string referer = request.get_header_value("Referer");
        if (!referer.starts_with(address() + "/") &&
            !referer.starts_with("http://localhost:" + port + "/")) {
          return "other origin";
        }
      }
    }
    return std::nullopt;
  }

  void open(const httplib::Request& request, httplib::Response& response) {
    const std::string key = request.get_param_value("key");
    // The order matters: a wrong key stops at the first test and does not use up the link.
    // exchange() sets the mark and reads the old one in a single step, so of two requests with the
    // right key at the same time only one gets the cookie.
    if (!equalSecrets(key, m_openingKey) || m_openingKeyUsed.exchange(true)) {
      answerError(response, 403, "this opening link is not valid (it works once)");
      return;
    }
    // HttpOnly keeps the secret from scripts, and SameSite=Strict keeps browsers from sending it
    // with requests started by other sites.
    response.set_header("Set-Cookie", std::string(kCookieName) + "=" + m_secret +
                                          "; Path=/; HttpOnly; SameSite=Strict");
    // The redirect also takes the key out of the address the browser shows.
    response.set_redirect("/", 303);
  }

  // Serves a file of the pages folder in three steps: the path must be plain, the real file must
  // lie in the folder, and its extension must be listed in pageTypes(). Each failure gives the
  // same 404, so the answer doesn't tell which step refused it.
  void servePage(const httplib::Request& request, httplib::Response& response) const {
    std::string relative = request.path.substr(1);
    if (relative.empty()) relative = "index.html";
    if (!isPlainPagePath(relative)) return answerError(response, 404, "not found");
    std::error_code error;
    // Resolves links, and sets error when the file doesn't exist.
    const fs::path file = fs::canonical(m_pagesFolder / relative, error);
    // The real file must lie inside the pages folder, wherever links lead.
    const auto inside = [&] {
      // Compares whole path steps, not text: with the folder /srv/pages, the file
      // /srv/pages-old/a.js differs at the second step, though its text starts the same. The
      // second condition below refuses the folder itself.
      const auto [folderEnd, fileAt] =
          std::mismatch(m_pagesFolder.begin(), m_pagesFolder.end(), file.begin(), file.end());
      return folderEnd == m_pagesFolder.end() && fileAt != file.end();
    };
    if (error || !inside() || !fs::is_regular_file(file, error)) {
      return answerError(response, 404, "not found");
    }
    // Goes by the extension of the resolved file, so a link named a.js that leads to a file with
    // an unlisted extension is not served.
    const auto type = pageTypes().find(file.extension().string());
    if (type == pageTypes().end()) return answerError(response, 404, "not found");
    std::ifstream in(file, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    response.set_content(std::move(content), type->second);
  }

  // Reading the library.

  json accounts() const {
    json list = json::array();
    for (const auto& account : m_library->mailAccounts()) {
      json mailboxes = json::array();
      // Caught per account, so that one failing account keeps the mailboxes found so far and the
      // others are still listed.
      try {
        for (const auto& mailbox : m_library->mailboxesOf(*account)) {
          mailboxes.push_back(
              {{"url", mailbox->URLString()},
               {"name", mailbox->displayNameUsingSpecialNames().value_or(mailbox->URLString())}});
        }
      } catch (const platform::Exception& failure) {
        platform::logf("Quillsort web view: Unable to list the mailboxes of {}: {}: {}",
                       account->description(), failure.name(), failure.reason());
      }
      list.push_back({{"url", account->URLString()},
                      {"name", account->displayName().value_or(account->URLString())},
                      {"mailboxes", std::move(mailboxes)}});
    }
    return {{"accounts", std::move(list)}};
  }

  // Looks the text up among the library's own mailboxes instead of parsing it, so a request can
  // only name a mailbox the library lists. Answers null when there is none.
  std::shared_ptr<mailhost::MailboxUid> mailboxWithURL(const std::string& url) const {
    for (const auto& mailbox : m_library->allMailboxUids()) {
      if (mailbox->URLString() == url) return mailbox;
    }
    return nullptr;
  }

  void messages(const httplib::Request& request, httplib::Response& response) {
    const auto mailbox = mailboxWithURL(request.get_param_value("mailbox"));
    if (!mailbox) return answerError(response, 404, "no such mailbox");
    const std::string page = request.get_param_value("page");
    if (!isPageID(page)) return answerError(response, 400, "a page id is needed");
    // A missing or malformed number takes the default; only a proper number outside the range is
    // answered with 400.
    const auto offset = integerParameter(request, "offset").value_or(0);
    const auto limit = integerParameter(request, "limit").value_or(25);
    if (offset < 0 || limit < 1 || limit > static_cast<std::int64_t>(kMaxRowsPerWindow)) {
      return answerError(response, 400, "bad window");
    }
    const bool conversations = request.get_param_value("conversations") == "1";
    // Newest first: the library lists by file name, which starts with the delivery time.
    mailhost::MessageList all;
    for (auto& message : m_library->messagesIn(*mailbox)) all.push_back(std::move(message));
    std::reverse(all.begin(), all.end());
    // From here on, offset and total count rows, not messages: five messages in two conversations
    // give a total of 2.
    const ListRows listRows =
        conversations ? conversationsOf(all, &m_conversationMemory) : rowPerMessage(all);
    const auto total = static_cast<std::int64_t>(listRows.size());
    ListRows window;
    // With 60 rows, offset 50 and limit 25, this takes rows 50 to 59. An offset behind the last
    // row gives no rows, but the answer still carries the total.
    for (std::int64_t i = offset; i < std::min(total, offset + limit); ++i) {
      window.push_back(listRows[static_cast<std::size_t>(i)]);
    }
    json rows = json::array();
    // The lists belong to the main thread. The lambda fills rows by reference, so the call has to
    // wait until it has run.
    platform::performOnMainThread([&] { rows = displayRows(page, window, offset); }, true);
    answerJson(response, {{"mailbox", mailbox->URLString()},
                          {"conversations", conversations},
                          {"total", total},
                          {"offset", offset},
                          {"rows", std::move(rows)}});
  }

  // On the main thread: the rows of one window of the page's list.
  json displayRows(const std::string& page, const ListRows& window, std::int64_t offset) {
    MailboxList& list = listOf(page);
    json rows = json::array();
    for (const auto& row : list.display(window, offset)) {
      json entry{
          {"cell", row.cellNumber}, {"reused", row.reusedCell}, {"count", row.messages.size()}};
      // A message that cannot be read costs only its own fields: the row stays in the answer with
      // its cell, strips and picture, and the following rows keep their places.
      try {
        // The row shows its newest message; a conversation is read when all its messages are
        // and flagged when one is.
        const mailhost::Message& message = *row.message;
        const auto date = dateOf(message);
        bool read = true;
        bool flagged = false;
        for (const auto& each : row.messages) {
          const std::uint32_t flags = each->messageFlags();
          read = read && (flags & mailhost::message_flags::kRead) != 0;
          flagged = flagged || (flags & mailhost::message_flags::kFlagged) != 0;
        }
        entry["id"] = message.libraryID();
        entry["subject"] = optionalText(message.subject());
        entry["sender"] = optionalText(message.senderAddressComment());
        entry["date"] = date ? json(*date) : json(nullptr);
        entry["read"] = read;
        entry["flagged"] = flagged;
      } catch (const platform::Exception& failure) {
        platform::logf("Quillsort web view: Unable to read {}: {}: {}", row.message->description(),
                       failure.name(), failure.reason());
        // Overwrites an ID that may have been set before the failure. Other fields written by then
        // stay, so a page must go by the null ID.
        entry["id"] = nullptr;
      }
      json strips = json::array();
      for (const auto& strip : row.strips) {
        strips.push_back({{"colour", strip.colour}, {"width", strip.width}});
      }
      entry["strips"] = std::move(strips);
      entry["picture"] = row.picture ? json(pictureURL(*row.picture)) : json(nullptr);
      rows.push_back(std::move(entry));
    }
    return rows;
  }

  // Answers the page's list, making it on first use. m_lists is kept with the most recently used
  // first, which makes the last one the right one to drop. The reference holds until the list is
  // dropped, as moving an entry moves only its pointer.
  MailboxList& listOf(const std::string& page) {
    auto found = std::find_if(m_lists.begin(), m_lists.end(),
                              [&](const auto& entry) { return entry.first == page; });
    if (found != m_lists.end()) {
      // Brings the found entry to the front and shifts those before it by one: A, B, C becomes C,
      // A, B when C is asked for.
      std::rotate(m_lists.begin(), found, found + 1);
    } else {
      if (m_lists.size() >= kMaxLists) m_lists.pop_back();
      m_lists.emplace_front(page, std::make_unique<MailboxList>());
    }
    return *m_lists.front().second;
  }

  // Encodes a picture the first time its path is seen and answers the kept text from then on, so
  // changed data under the same path would not show. The reference stays valid because map entries
  // do not move.
  const std::string& pictureURL(const platform::Image& picture) {
    auto& url = m_pictureURLs[picture.path()];
    if (url.empty()) url = "data:image/png;base64," + base64(picture.data());
    return url;
  }

  void openMessage(const httplib::Request& request, httplib::Response& response) {
    const auto body = jsonBody(request);
    if (!body || !member(*body, "id").is_number_unsigned())
      return answerError(response, 400, "bad id");
    // Read as 64 bits and compared before the cast, so that 4294967297 finds no message instead of
    // message 1.
    const auto id = member(*body, "id").get<std::uint64_t>();
    const auto message = id <= UINT32_MAX
                             ? m_library->messageWithLibraryID(static_cast<std::uint32_t>(id))
                             : nullptr;
    if (!message) return answerError(response, 404, "no such message");
    platform::performOnMainThread(
        [&] {
          // Made at the first opening, on the main thread where it is used, and kept for later
          // messages.
          if (!m_messageView) m_messageView = std::make_unique<MessageView>();
          // A failure to show the message is only logged; the page still gets its answer below.
          try {
            m_messageView->showMessage(message);
          } catch (const platform::Exception& failure) {
            platform::logf("Quillsort web view: Unable to show {}: {}: {}", message->description(),
                           failure.name(), failure.reason());
          }
        },
        true);
    json answer{{"id", message->libraryID()}};
    try {
      const auto date = dateOf(*message);
      // Read after the view has shown the message, so a flag changed by showing it is already in
      // the answer.
      const std::uint32_t flags = message->messageFlags();
      answer["subject"] = optionalText(message->subject());
      answer["sender"] = optionalText(message->senderAddressComment());
      answer["from"] =
          message->answersSenders() ? joined(message->senders()) : message->sender().value_or("");
      answer["to"] = addressText(message->to());
      answer["cc"] = addressText(message->cc());
      answer["date"] = date ? json(*date) : json(nullptr);
      answer["read"] = (flags & mailhost::message_flags::kRead) != 0;
      answer["flagged"] = (flags & mailhost::message_flags::kFlagged) != 0;
      const auto path = message->filePath();
      // A message without a file or without readable text gives a null body, and truncated is then
      // false.
      const auto text = path ? maildir::readPlainTextBody(*path) : std::nullopt;
      answer["body"] = text ? json(text->text) : json(nullptr);
      answer["truncated"] = text && text->truncated;
    } catch (const platform::Exception& failure) {
      platform::logf("Quillsort web view: Unable to read {}: {}: {}", message->description(),
                     failure.name(), failure.reason());
      // Unlike a failed showing, a failed reading drops the half-made answer and reports an error.
      return answerError(response, 500, "the message cannot be read");
    }
    answerJson(response, answer);
  }

  // Notifications and vibrations.

  static json notificationEntry(std::size_t index, const platform::LocalNotification& notification,
                                bool presented) {
    // The index beside it is the place in the presentation history, which a page sends back to
    // openNotification().
    const auto id = notificationLibraryID(notification);
    return {{"index", index},
            {"body", notification.alertBody},
            {"libraryID", id ? json(*id) : json(nullptr)},
            {"presented", presented}};
  }

  static json notifications() {
    const auto history = platform::application().presentationHistory();
    const auto presented = platform::application().presentedLocalNotifications();
    // The presented ones are the history's entries not withdrawn, in the same order.
    std::vector<bool> isPresented(history.size(), false);
    // Walks both lists once, as they share their order. With the history A, B, C and A, C
    // presented, next marks 0, skips 1 and marks 2.
    std::size_t next = 0;
    for (const auto& notification : presented) {
      while (next < history.size() && !(history[next] == notification)) ++next;
      // The lists come from two calls, so a notification presented in between can be missing from
      // the history copy.
      if (next == history.size()) break;
      isPresented[next++] = true;
    }
    json list = json::array();
    // Goes from the end to the front, testing before it counts down, so an empty history is no
    // special case for the unsigned index.
    for (std::size_t i = history.size(); i-- > 0;) {
      list.push_back(notificationEntry(i, history[i], isPresented[i]));
    }
    return {{"notifications", std::move(list)}};
  }

  void openNotification(const httplib::Request& request, httplib::Response& response) {
    const auto body = jsonBody(request);
    if (!body || !member(*body, "index").is_number_unsigned()) {
      return answerError(response, 400, "bad index");
    }
    const auto history = platform::application().presentationHistory();
    const auto index = member(*body, "index").get<std::uint64_t>();
    // Compared at 64 bits, before the index is used.
    if (index >= history.size()) return answerError(response, 404, "no such notification");
    const platform::LocalNotification notification = history[index];

    std::optional<std::uint32_t> shown;
    if (platform::HostObject* delegate = m_options.applicationDelegate) {
      platform::performOnMainThread([&] { shown = tapNotification(*delegate, notification); },
                                    true);
    }
    // Without a delegate, or when nobody opened a message link, the notification's own user
    // info names the message.
    if (!shown) shown = notificationLibraryID(notification);
    if (!shown) return answerError(response, 404, "the notification names no message");
    answerJson(response, {{"libraryID", *shown}});
  }

  // On the main thread: what tapping a notification does on the platform. The application is
  // told of the notification while it is not in front, then comes to the front; an extension
  // that took the notification over opens its message link then. Answers the library ID of the
  // message link opened meanwhile, if any.
  std::optional<std::uint32_t> tapNotification(platform::HostObject& delegate,
                                               const platform::LocalNotification& notification) {
    platform::Application& application = platform::application();
    // Remembers how many URLs were open before the tap, so that only those added by it are looked
    // at afterwards.
    const std::size_t opened = application.openedURLs().size();
    mail_host::tapNotification(delegate, notification, "Quillsort web view");
    {
      std::lock_guard lock(m_presenceMutex);
      // The tap brought the application to the front without applyForeground(). Noting it here
      // lets the next presence check see a change and send the application back when no page is
      // visible.
      m_appliedForeground = true;
    }
    const auto urls = application.openedURLs();
    // Newest first, so the last message link wins when several were opened. With 3 URLs before and
    // 5 now, it looks at 4, then 3.
    for (std::size_t i = urls.size(); i-- > opened;) {
      if (auto id = mailhost::libraryIDFromMessageLink(urls[i])) return id;
    }
    return std::nullopt;
  }

  // Called by the platform for a vibration. Times are kept in milliseconds since the epoch.
  void vibrated() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::function<void()> previous;
    {
      std::lock_guard lock(m_vibrationMutex);
      ++m_vibrationCount;
      m_vibrationTimes.push_back(now);
      if (m_vibrationTimes.size() > kMaxVibrationsKept) m_vibrationTimes.pop_front();
      previous = m_previousVibrationObserver;
    }
    // Called on a copy and outside the lock: if it set off another vibration on this thread,
    // vibrated() would otherwise wait for a mutex it already holds.
    if (previous) previous();
  }

  // Lists the newest time first. The count can be larger than the list: after 60 vibrations it is
  // 60, with 50 times kept.
  json vibrations() const {
    std::lock_guard lock(m_vibrationMutex);
    json times = json::array();
    for (auto it = m_vibrationTimes.rbegin(); it != m_vibrationTimes.rend(); ++it) {
      times.push_back(*it);
    }
    return {{"count", m_vibrationCount}, {"recent", std::move(times)}};
  }

  json status() const {
    std::size_t vibrations = 0;
    {
      // Held only for copying the count, not during the calls to the application below.
      std::lock_guard lock(m_vibrationMutex);
      vibrations = m_vibrationCount;
    }
    return {{"foreground", platform::application().isForeground()},
            {"notifications", platform::application().presentationHistory().size()},
            {"vibrations", vibrations}};
  }

  // Presence and the foreground.

  void presence(const httplib::Request& request, httplib::Response& response) {
    const auto body = jsonBody(request);
    if (!body || !member(*body, "page").is_string() || !member(*body, "visible").is_boolean()) {
      return answerError(response, 400, "bad presence");
    }
    const std::string page = member(*body, "page").get<std::string>();
    if (!isPageID(page)) return answerError(response, 400, "bad page id");
    {
      std::lock_guard lock(m_presenceMutex);
      // Only a new page needs room; a known one is always updated, even when the map is full.
      if (!m_pages.contains(page) && m_pages.size() >= kMaxPresencePages) {
        removeLapsedPages(std::chrono::steady_clock::now());
        // When no page has lapsed, the one whose id sorts first gives way.
        if (m_pages.size() >= kMaxPresencePages) m_pages.erase(m_pages.begin());
      }
      m_pages[page] = {member(*body, "visible").get<bool>(), std::chrono::steady_clock::now()};
    }
    // Has to come after the block above: applyForeground() takes the same mutex, which cannot be
    // locked twice by one thread.
    applyForeground();
    answerJson(response, {{"foreground", platform::application().isForeground()}});
  }

  struct Presence {
    bool visible = false;
    std::chrono::steady_clock::time_point lastSeen;
  };

  // Requires: m_presenceMutex held.
  void removeLapsedPages(std::chrono::steady_clock::time_point now) {
    std::erase_if(m_pages, [&](const auto& entry) {
      // A page closed without a word simply stops reporting, and counts as gone once the timeout
      // has passed since its last report.
      return now - entry.second.lastSeen >= m_options.presenceTimeout;
    });
  }

  // Sets the foreground when the pages' presence changed it; only changes are passed on, so
  // the view does not undo what another part of the host set meanwhile.
  void applyForeground() {
    bool foreground = false;
    {
      std::lock_guard lock(m_presenceMutex);
      removeLapsedPages(std::chrono::steady_clock::now());
      foreground = std::any_of(m_pages.begin(), m_pages.end(),
                               [](const auto& entry) { return entry.second.visible; });
      if (foreground == m_appliedForeground) return;
      m_appliedForeground = foreground;
    }
    // Runs with the mutex released, since the main thread may be in tapNotification() waiting for
    // that mutex; holding it here would block both.
    platform::performOnMainThread(
        [foreground] { platform::application().setForeground(foreground); }, true);
  }

  // Notices pages that stopped reporting, which no request would tell. Each round releases the
  // lock for applyForeground(), which takes it itself.
  void watchPresence() {
    // A quarter of the timeout, kept between 10 and 1000 ms: a timeout of 2000 ms gives 500, 20 ms
    // gives 10 and 20 s gives 1000.
    const auto interval =
        std::max(std::chrono::milliseconds(10),
                 std::min(std::chrono::milliseconds(1000), m_options.presenceTimeout / 4));
    std::unique_lock lock(m_presenceMutex);
    while (!m_stopping) {
      // Needs no predicate: waking early only means one more check, and m_stopping is tested right
      // after.
      m_presenceChanged.wait_for(lock, interval);
      if (m_stopping) break;
      lock.unlock();
      applyForeground();
      lock.lock();
    }
  }

  // Constant after construction.
  const std::shared_ptr<maildir::MaildirLibrary> m_library;
  const WebViewOptions m_options;
  const std::string m_openingKey;
  // The value of the cookie; who sends it counts as signed in for as long as this view lives.
  const std::string m_secret;
  // This and m_port are set in start() before the threads exist and only read afterwards, so they
  // need no lock.
  fs::path m_pagesFolder;
  int m_port = 0;

  httplib::Server m_server;
  std::thread m_serverThread;
  ConversationMemory m_conversationMemory;
  // Atomic because the server may run several handlers at the same time.
  std::atomic<bool> m_openingKeyUsed{false};

  // Main thread only.
  std::deque<std::pair<std::string, std::unique_ptr<MailboxList>>> m_lists;
  // Picture data as data: URLs, by picture path.
  std::map<std::string, std::string> m_pictureURLs;
  std::unique_ptr<MessageView> m_messageView;

  // Guards the three members below; mutable so that the const readers can lock it.
  mutable std::mutex m_vibrationMutex;
  std::size_t m_vibrationCount = 0;
  std::deque<std::int64_t> m_vibrationTimes;
  std::function<void()> m_previousVibrationObserver;

  // Guards m_pages, m_appliedForeground and m_stopping.
  std::mutex m_presenceMutex;
  std::condition_variable m_presenceChanged;
  std::map<std::string, Presence> m_pages;
  // What this view last passed on or caused by a tap, not necessarily what the application's state
  // is now.
  bool m_appliedForeground = false;
  bool m_stopping = false;
  std::thread m_watchdog;
};

// Answers a view that is already serving. When start() throws, impl is destroyed on the way out
// and cleans up through stop(), so the caller never gets a half-started view.
std::unique_ptr<WebView> WebView::start(std::shared_ptr<maildir::MaildirLibrary> library,
                                        WebViewOptions options) {
  auto impl = std::make_unique<Impl>(std::move(library), std::move(options));
  impl->start();
  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

WebView::WebView(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl. Destroying the view
// stops the server and joins its threads.
WebView::~WebView() = default;

std::string WebView::address() const { return m_impl->address(); }
std::uint16_t WebView::port() const { return m_impl->port(); }
std::string WebView::openingURL() const { return m_impl->openingURL(); }

}  // namespace webview
