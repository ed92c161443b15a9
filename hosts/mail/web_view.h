#pragma once

// The mail host's web view: a small web server on the loopback interface that shows the
// accounts, their mailboxes, a mailbox's messages (rows drawn from reused list cells, so an
// extension's highlight strips and flag pictures show; one row per message or, when the page
// asks, one per conversation), a message (its headers and plain-text
// body), the local notifications the application presented, the vibrations, and that opens a
// notification's message.
//
// Safety. The server listens on 127.0.0.1 only and answers only requests whose Host names it
// there. Each run makes two random 128-bit values (getrandom): a one-time opening key and the
// session secret. The opening URL ("/open?key=...") works once: it sets the secret as an
// HttpOnly, SameSite=Strict cookie and leads to the view. Every other request without that
// cookie gets 403, and a POST whose Origin (or, lacking one, Referer) is not the view's own gets
// 403. Pages come only from the pages folder (no "..", no link leading out of it). Answers carry
// a Content-Security-Policy that allows scripts and styles from the view itself only. JSON
// answers escape "<", ">" and "&", and the pages put every text from a message in as text. The
// secret and the key are never logged.
//
// Foreground. Each open page reports whether it is visible, and beats every few seconds while it
// is; the application is in the foreground while some page is visible and has beaten within the
// presence time-out, and in the background otherwise (platform::Application::setForeground, on
// the main thread).
//
// Threads: requests are served on the server's own threads; whatever touches views (the list
// cells, the message view) or the foreground runs on the main thread by a waiting hand-off
// (platform::performOnMainThread). start and the destructor run on the host's start-up thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {
class HostObject;
}
namespace maildir {
class MaildirLibrary;
}

namespace webview {

struct WebViewOptions {
  // The folder of the pages: index.html, app.js, style.css.
  std::filesystem::path pagesFolder;
  // The port on 127.0.0.1; 0 takes any free one.
  std::uint16_t port = 0;
  // How long a visible page keeps the application in the foreground without beating.
  std::chrono::milliseconds presenceTimeout{15000};
  // The host's application delegate (a MailAppController), borrowed for the view's life, or
  // null. When given, opening a notification hands it to the delegate's
  // application:didReceiveLocalNotification: as the platform does when the user taps one.
  platform::HostObject* applicationDelegate = nullptr;
};

class WebView final {
 public:
  // Starts serving `library` and returns once the server listens. Registers the list classes
  // (mailbox_list.h) if the host has not. Throws platform::Exception "WebViewError" when the
  // pages folder is missing, the port cannot be bound or no random secret can be had.
  [[nodiscard]] static std::unique_ptr<WebView> start(
      std::shared_ptr<maildir::MaildirLibrary> library, WebViewOptions options);
  // Stops serving and waits for the server's threads; the application's foreground state is
  // left as it is. Requires: not called on the thread running the main run loop while that
  // loop runs (a request may be waiting for it).
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string address() const;
  [[nodiscard]] std::uint16_t port() const;
  // The one-time URL that opens the view; print it for the user, never log it.
  [[nodiscard]] std::string openingURL() const;

  class Impl;

 private:
  explicit WebView(std::unique_ptr<Impl> impl);
  const std::unique_ptr<Impl> m_impl;
};

// Starts the view: WebView::start, for the mail host's start-up.
[[nodiscard]] inline std::unique_ptr<WebView> startWebView(
    std::shared_ptr<maildir::MaildirLibrary> library, WebViewOptions options) {
  return WebView::start(std::move(library), std::move(options));
}

}  // namespace webview
