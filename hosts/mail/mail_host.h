#pragma once

// The mail host: our mail application over Maildir stores, as the Quillsort plug-in meets it.
// It installs the Maildir library as the process's mail library, sets the platform's path
// mapping and runtime folder, installs its application object (in the background: there is no
// view yet), registers the host classes a mail application has in the hooking runtime, loads the
// map functions and then the plug-in through the extension loader, and runs the main run loop,
// while the new-mail watcher reports each batch of arrivals to the library store on the library
// thread.
//
// The host's own operations, which the plug-in may replace:
// - LibraryStore messagesWereAdded:forIncrementalLoading:earliestReceivedDate:: asks the sounds
//   controller for the new-mail sound when the batch holds an unread message.
// - SoundController class playNewMailSound: plays new-mail.caf of the system sounds.
// - AutoFetchController _lockStateChanged: nothing to do (the host fetches nothing).
// - MailAppController application:didFinishLaunchingWithOptions:: called once, on the main
//   thread, when the run loop starts.
// - MessageViewController displayMessage:, viewDidAppear:, currentMessage: the message shown.
// - MailboxContentViewController tableView:willDisplayCell:forRowAtIndexPath:,
//   messagesForRow:inTableView: (the messages of a conversation row) and MailboxContentViewCell
//   prepareForReuse, message, imageView: the message list's rows.
// Local notifications and vibrations are written to the log ("quillsort mail: notification:
// <body>", "quillsort mail: vibration"), and so is each batch and each new-mail sound.
//
// The desktop (platform/desktop/): the application's presented notifications are shown as
// desktop notifications; one the user opens there is handed to the MailAppController's
// application:didReceiveLocalNotification: (when it answers it) while the application is in the
// background, and then the application comes to the foreground, as a tap does on a phone. The
// desktop session's lock state reaches AutoFetchController _lockStateChanged, and the location
// comes from the desktop's location service, else from the configuration's fixed position. Each
// of these does without a desktop (one log line), and the host goes on.
//
// Links: the application's URL handler takes message links (mail/host/message_link.h), shows the
// message through MessageViewController displayMessage: and logs "quillsort mail: showing
// message <library ID>"; other links are not taken.
//
// The web mail view (web_view.h), when asked for, serves from create() until run() ends.
//
// Threads: create, run and runOnce on the thread that is to be the main thread (the plug-in is
// loaded there, and it serves the relevant-message request there); stop() from any thread. One
// host per process, since a plug-in loads once per process and host classes stay registered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hosts/mail/new_mail_watcher.h"
#include "mail/host/mail_library.h"
#include "platform/desktop/desktop_bus.h"
#include "platform/hook_runtime.h"
#include "platform/local_notification.h"
#include "platform/view.h"

namespace platform::desktop {
class DesktopLockState;
class DesktopNotifications;
}  // namespace platform::desktop
namespace webview {
class WebView;
}

namespace mail_host {

struct MailHostOptions {
  // The host configuration file (maildir_config.h).
  std::filesystem::path configPath;
  // The folder where the cross-process services meet; the platform's default when not given.
  std::optional<std::filesystem::path> runtimeFolder;
  // The folder that "/usr/share/quillsort/" stands for; found from the install when not given.
  std::optional<std::filesystem::path> dataFolder;
  // Whether sounds play silently (no sound server), as on a headless machine.
  bool silent = false;
  WatcherSettings watcher;
  // Whether to serve the web mail view, and on which port of 127.0.0.1 (0: any free one).
  bool webView = false;
  std::uint16_t webViewPort = 0;
  // The buses of the desktop; empty addresses are the usual ones.
  platform::desktop::BusAddresses desktop;
};

// The message the message view shows (null when none): the view controller's host object.
class MessageViewer final : public platform::HostObject {
 public:
  explicit MessageViewer(const platform::HostClass& cls) : HostObject(cls) {}
  [[nodiscard]] mailhost::MessagePtr currentMessage() const;
  void setCurrentMessage(mailhost::MessagePtr message);

 private:
  mutable std::mutex m_mutex;
  mailhost::MessagePtr m_current;
};

// A row of the message list: a view that shows one message, with an image view for its
// picture. Made by the list's view on the main thread.
class MessageListCell final : public platform::HostObject, public platform::View {
 public:
  MessageListCell(const platform::HostClass& cls, platform::Rect frame);
  mailhost::MessagePtr message;
  const std::shared_ptr<platform::ImageView> imageView;
};

class MailHost final {
 public:
  // Sets the host up, loads the plug-in, connects to the desktop and starts the web view when
  // asked. Throws platform::Exception "MailHostError" with a reason a person can act on when the
  // configuration cannot be read, no active account has a Maildir inbox, the plug-in is missing
  // or does not load, the runtime folder is unusable, or the web view cannot start.
  [[nodiscard]] static std::unique_ptr<MailHost> create(const MailHostOptions& options);
  ~MailHost();
  MailHost(const MailHost&) = delete;
  MailHost& operator=(const MailHost&) = delete;

  // Watches the inboxes and runs the main run loop until stop(); then lets the last batch's
  // effects settle for a moment, and stops the web view.
  void run();

  // Takes what is in the inboxes' new/ now and reports it in batches, then waits until the
  // batches' effects have settled (commands started by them have ended, sounds have played,
  // notifications have been handed over), for at most `settleLimit`. Returns how many messages
  // were reported.
  std::size_t runOnce(std::chrono::milliseconds settleLimit);

  // Asks run() or runOnce() to end after the batch under way. Any thread.
  void stop();

  // The accounts' inboxes that are watched.
  [[nodiscard]] const std::vector<std::shared_ptr<maildir::MaildirMailbox>>& inboxes() const {
    return m_inboxes;
  }
  // Host: the device was locked or unlocked; tells the application and the auto-fetch
  // controller, on the main thread.
  void lockStateChanged(bool locked);

  // The web view, or null when it was not asked for or has stopped.
  [[nodiscard]] const webview::WebView* webView() const { return m_webView.get(); }

 private:
  struct Objects;
  MailHost() = default;

  // Registers the host classes of a mail application with the host's own operations, and
  // makes the objects the host calls them on.
  static std::unique_ptr<Objects> registerHostClasses(const maildir::MaildirLibrary& library);

  void reportBatch(const mailhost::Batch& batch);
  // The desktop backends and the URL handler, after the plug-in has loaded.
  void connectDesktop(const MailHostOptions& options, const maildir::LocationConfig& location);
  // On the main thread: the user opened `notification` on the desktop.
  void notificationOpened(const platform::LocalNotification& notification);
  // The application's URL handler: shows the message a message link names.
  bool openLink(const std::string& url);
  // Waits for the effects of the batches to settle (see runOnce), until `deadline`.
  void settle(std::chrono::steady_clock::time_point deadline, std::size_t extraThreads) const;

  std::shared_ptr<maildir::MaildirLibrary> m_library;
  std::vector<std::shared_ptr<maildir::MaildirMailbox>> m_inboxes;
  std::unique_ptr<Objects> m_objects;
  std::unique_ptr<NewMailWatcher> m_watcher;
  std::shared_ptr<platform::desktop::DesktopNotifications> m_notifications;
  std::unique_ptr<platform::desktop::DesktopLockState> m_lockState;
  std::unique_ptr<webview::WebView> m_webView;
  std::size_t m_baselineThreads = 0;
};

}  // namespace mail_host
