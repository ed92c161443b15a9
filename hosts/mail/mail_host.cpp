#include "hosts/mail/mail_host.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <dlfcn.h>

#include "hosts/journal.h"
#include "hosts/mail/install_layout.h"
#include "hosts/mail/mail_host_notification_tap.h"
#include "hosts/mail/maildir_config.h"
#include "hosts/mail/maildir_library.h"
#include "hosts/mail/web_view.h"
#include "mail/host/hook_points.h"
#include "mail/host/hosted_store.h"
#include "mail/host/message_link.h"
#include "platform/application.h"
#include "platform/desktop/desktop_location.h"
#include "platform/desktop/desktop_notifications.h"
#include "platform/desktop/desktop_session.h"
#include "platform/exception.h"
#include "platform/extension_loader.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/runtime_folder.h"
#include "platform/system_sounds.h"

namespace mail_host {

namespace {

namespace fs = std::filesystem;
namespace hp = mailhost::hook_points;
using platform::HostClass;
using platform::HostObject;
using HostedStore = mailhost::HostedStore<maildir::MaildirStore>;

[[noreturn]] void fail(std::string reason) {
  throw platform::Exception("MailHostError", std::move(reason));
}

// The application, in the background until a view or the desktop brings it to the front; its
// notifications also go to the log, whether or not a desktop shows them. It is of the platform
// generation without userInterfaceLayoutDirection, on which an extension takes over the opening
// of its notifications and puts flag pictures into the message list.
class HostApplication final : public platform::Application {
 public:
  [[nodiscard]] bool answersUserInterfaceLayoutDirection() const override { return false; }
  void presentLocalNotificationNow(const platform::LocalNotification& notification) override {
    platform::logf("quillsort mail: notification: {}", notification.alertBody);
    Application::presentLocalNotificationNow(notification);
  }
};

// The application's new-mail sound: new-mail.caf of the system sounds, played once.
void playNewMailSound() {
  const std::string stored = std::string(platform::kStoredSystemSoundsFolder) + "new-mail.caf";
  platform::log("quillsort mail: new-mail sound");
  platform::SystemSoundID id = 0;
  const int status = platform::createSystemSoundID(platform::resolvePath(stored), &id);
  if (status != platform::system_sound_status::kOK) {
    platform::logf("quillsort mail: cannot play {}: status {}", stored, status);
    return;
  }
  const int added = platform::addSystemSoundCompletion(
      id, [](platform::SystemSoundID done) { (void)platform::disposeSystemSoundID(done); });
  if (added != platform::system_sound_status::kOK) {
    (void)platform::disposeSystemSoundID(id);
    platform::logf("quillsort mail: cannot play {}: status {}", stored, added);
    return;
  }
  platform::playSystemSound(id);
}

bool holdsUnreadMessage(const mailhost::MessageList& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const mailhost::MessagePtr& message) {
    try {
      return (message->messageFlags() & mailhost::message_flags::kRead) == 0;
    } catch (const platform::Exception&) {
      return true;  // a message whose flags cannot be read counts as new mail
    }
  });
}

std::size_t threadCount() {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The thread count once it has stopped changing (a server starts its workers after it listens),
// waiting at most a second.
std::size_t steadyThreadCount() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t count = threadCount();
  for (int unchanged = 0; unchanged < 5 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = threadCount();
    unchanged = now == count ? unchanged + 1 : 0;
    count = now;
  }
  return count;
}

platform::desktop::LocationConfiguration locationConfiguration(
    const maildir::LocationConfig& config) {
  platform::desktop::LocationConfiguration location;
  location.useDesktopService = config.useDesktop;
  if (config.latitude && config.longitude) {
    location.fixedPosition = platform::Coordinate{*config.latitude, *config.longitude};
  }
  location.fixedAccuracyMeters = config.accuracyMeters;
  return location;
}

// Each active account's inbox, which must be a Maildir folder.
std::vector<std::shared_ptr<maildir::MaildirMailbox>> inboxesOf(
    const maildir::MaildirLibrary& library) {
  std::vector<std::shared_ptr<maildir::MaildirMailbox>> inboxes;
  for (const auto& account : library.mailAccounts()) {
    if (!account->isActive()) continue;
    const auto* maildirAccount = dynamic_cast<const maildir::MaildirAccount*>(account.get());
    std::shared_ptr<mailhost::MailboxUid> inbox;
    try {
      inbox = account->primaryMailboxUid();
    } catch (const platform::Exception& failure) {
      fail("account " + (maildirAccount ? maildirAccount->name() : account->URLString()) + ": " +
           failure.reason());
    }
    auto maildirInbox = std::dynamic_pointer_cast<maildir::MaildirMailbox>(inbox);
    std::error_code error;
    if (!maildirInbox || !fs::is_directory(maildirInbox->folderPath() / "new", error)) {
      fail("account " + account->URLString() + ": its inbox has no new/ folder");
    }
    inboxes.push_back(std::move(maildirInbox));
  }
  if (inboxes.empty()) fail("no active account in the configuration");
  return inboxes;
}

}  // namespace

mailhost::MessagePtr MessageViewer::currentMessage() const {
  const std::lock_guard lock(m_mutex);
  return m_current;
}

void MessageViewer::setCurrentMessage(mailhost::MessagePtr message) {
  const std::lock_guard lock(m_mutex);
  m_current = std::move(message);
}

MessageListCell::MessageListCell(const HostClass& cls, platform::Rect frame)
    : HostObject(cls), View(frame), imageView(platform::ImageView::create({0, 0, 16, 16})) {}

// The host's objects of its registered classes.
struct MailHost::Objects {
  std::unique_ptr<HostedStore> store;
  std::unique_ptr<HostObject> autoFetch;
  std::unique_ptr<HostObject> delegate;
  std::unique_ptr<MessageViewer> viewer;
  std::unique_ptr<HostObject> messageList;
};

std::unique_ptr<MailHost> MailHost::create(const MailHostOptions& options) {
  maildir::MaildirConfig config;
  try {
    config = maildir::loadConfig(options.configPath);
  } catch (const platform::Exception& failure) {
    fail(failure.reason());
  }

  if (options.runtimeFolder) {
    try {
      platform::prepareRuntimeFolder(options.runtimeFolder->string());
    } catch (const platform::Exception& failure) {
      fail("runtime folder " + options.runtimeFolder->string() + ": " + failure.reason());
    }
    platform::setRuntimeFolder(options.runtimeFolder->string());
  }

  const auto layout = findInstallLayout(currentExecutable(), options.dataFolder);
  std::error_code error;
  if (!fs::exists(layout.plugin, error)) {
    fail("the Quillsort plug-in is not installed (looked for " + layout.plugin.string() + ")");
  }
  platform::setPathMapping(layout.mapping);
  platform::setSoundServerEnabled(!options.silent);
  platform::setVibrationObserver([] { platform::log("quillsort mail: vibration"); });
  // Which rules matched each message and what was done, for `quillsort journal`.
  journal::installJournal();

  const maildir::LocationConfig location = config.location;
  std::unique_ptr<MailHost> host(new MailHost);
  try {
    host->m_library = std::make_shared<maildir::MaildirLibrary>(std::move(config));
  } catch (const platform::Exception& failure) {
    fail(failure.reason());
  }
  host->m_inboxes = inboxesOf(*host->m_library);
  (void)mailhost::setMailLibrary(host->m_library);
  (void)platform::setApplication(std::make_shared<HostApplication>());
  host->m_objects = registerHostClasses(*host->m_library);

  // The map functions must be in the process's global scope before the plug-in loads, since the
  // plug-in looks them up by name; without them its radius conditions use their fallback.
  if (!::dlopen(layout.mapsLibrary.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    const char* why = ::dlerror();
    platform::logf("quillsort mail: map functions not loaded: {}", why ? why : "unknown error");
  }
  if (!platform::loadExtension(layout.plugin.string())) {
    fail("the Quillsort plug-in at " + layout.plugin.string() + " did not load");
  }

  if (options.webView) {
    webview::WebViewOptions view;
    view.pagesFolder = layout.pagesFolder;
    view.port = options.webViewPort;
    view.applicationDelegate = host->m_objects->delegate.get();
    try {
      host->m_webView = webview::startWebView(host->m_library, std::move(view));
    } catch (const platform::Exception& failure) {
      fail("the web mail view did not start: " + failure.reason());
    }
  }
  host->connectDesktop(options, location);

  host->m_watcher = std::make_unique<NewMailWatcher>(
      host->m_library, host->m_inboxes,
      [raw = host.get()](const mailhost::Batch& batch) { raw->reportBatch(batch); },
      options.watcher);
  host->m_baselineThreads = host->m_webView ? steadyThreadCount() : threadCount();
  return host;
}

void MailHost::connectDesktop(const MailHostOptions& options,
                              const maildir::LocationConfig& location) {
  namespace desktop = platform::desktop;
  platform::Application& application = platform::application();
  application.setURLHandler([this](const std::string& url) { return openLink(url); });
  // The web view reads the application's record of its notifications and sets no presented
  // handler, so the bridge is the only one.
  m_notifications = desktop::DesktopNotifications::create(
      options.desktop, [this](const platform::LocalNotification& notification) {
        notificationOpened(notification);
      });
  if (m_notifications) desktop::DesktopNotifications::install(m_notifications, application);
  m_lockState = desktop::DesktopLockState::create(
      options.desktop, [this](bool locked) { lockStateChanged(locked); });
  (void)desktop::installLocationProvider(options.desktop, locationConfiguration(location));
}

// A tap on a notification: the application is told of it while it is not in front, then comes
// to the front, when an extension that took the notification over opens its message.
void MailHost::notificationOpened(const platform::LocalNotification& notification) {
  platform::log("quillsort mail: notification opened on the desktop");
  tapNotification(*m_objects->delegate, notification, "quillsort mail");
}

bool MailHost::openLink(const std::string& url) {
  const auto id = mailhost::libraryIDFromMessageLink(url);
  if (!id) return false;
  const mailhost::MessagePtr message = m_library->messageWithLibraryID(*id);
  if (!message) {
    platform::logf("quillsort mail: no message {} to show", *id);
    return false;
  }
  platform::performOnMainThread(
      [&] {
        platform::runtime::call<hp::DisplayMessage>(*m_objects->viewer, hp::kDisplayMessage,
                                                    message);
      },
      true);
  platform::logf("quillsort mail: showing message {}", *id);
  return true;
}

MailHost::~MailHost() {
  if (m_watcher) {
    m_watcher->stop();
    m_watcher->join();
  }
  m_webView.reset();
  // The desktop's handlers and the URL handler reach this host; they end with it.
  m_lockState.reset();
  m_notifications.reset();
  if (m_objects) platform::application().setURLHandler(nullptr);
  // The library stays installed and the host classes registered: the plug-in's threads and
  // reminders may still reach them until the process ends.
}

void MailHost::run() {
  platform::performOnMainThread(
      [delegate = m_objects->delegate.get()] {
        (void)platform::runtime::call<hp::DidFinishLaunchingWithOptions>(
            *delegate, hp::kDidFinishLaunchingWithOptions, platform::application(),
            platform::LaunchOptions{});
      },
      false);
  // The watcher's thread lets the last batch's effects settle while the main thread still
  // runs, then ends the run loop.
  m_watcher->start([this] {
    settle(std::chrono::steady_clock::now() + std::chrono::seconds(2), 1);
    platform::performOnMainThread([] { platform::RunLoop::main().stop(); }, false);
  });
  platform::RunLoop::main().run();
  m_watcher->join();
  m_webView.reset();
}

std::size_t MailHost::runOnce(std::chrono::milliseconds settleLimit) {
  std::size_t reported = 0;
  std::thread library([&] {
    reported = m_watcher->takeAll();
    settle(std::chrono::steady_clock::now() + settleLimit, 1);
    platform::performOnMainThread([] { platform::RunLoop::main().stop(); }, false);
  });
  platform::performOnMainThread(
      [delegate = m_objects->delegate.get()] {
        (void)platform::runtime::call<hp::DidFinishLaunchingWithOptions>(
            *delegate, hp::kDidFinishLaunchingWithOptions, platform::application(),
            platform::LaunchOptions{});
      },
      false);
  platform::RunLoop::main().run();
  library.join();
  return reported;
}

void MailHost::stop() { m_watcher->stop(); }

void MailHost::lockStateChanged(bool locked) {
  platform::performOnMainThread(
      [locked, autoFetch = m_objects->autoFetch.get()] {
        platform::logf("quillsort mail: device {}", locked ? "locked" : "unlocked");
        platform::application().setDeviceLocked(locked);
        platform::runtime::call<hp::LockStateChanged>(*autoFetch, hp::kLockStateChanged);
      },
      false);
}

void MailHost::reportBatch(const mailhost::Batch& batch) {
  std::string ids;
  for (const auto& message : *batch) ids += " " + std::to_string(message->libraryID());
  platform::logf("quillsort mail: batch of {} messages:{}", batch->size(), ids);
  platform::runtime::call<hp::MessagesWereAddedSince>(*m_objects->store,
                                                      hp::kMessagesWereAddedSince, batch, false,
                                                      std::optional<platform::Clock::TimePoint>());
}

// The batches' effects run on threads of their own (each command's waiting, each deferred
// new-mail sound, each sound's play) and on the main thread (notifications, the sound itself).
// They have settled when the process is back to the threads it had before the batches (plus
// `extraThreads` of the caller's own), no sound plays and the main thread has run what was
// handed to it. A command that runs past the deadline carries on as a process of its own.
void MailHost::settle(std::chrono::steady_clock::time_point deadline,
                      std::size_t extraThreads) const {
  const auto quiet = [&] {
    return threadCount() <= m_baselineThreads + extraThreads && platform::playsInProgress() == 0;
  };
  for (;;) {
    platform::performOnMainThread([] {}, true);
    if (quiet()) {
      // Work a thread handed to the main thread just before it ended may start another play.
      platform::performOnMainThread([] {}, true);
      if (quiet()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::log("quillsort mail: stopped waiting for the last batch's commands and sounds");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::unique_ptr<MailHost::Objects> MailHost::registerHostClasses(
    const maildir::MaildirLibrary& library) {
  namespace runtime = platform::runtime;
  auto objects = std::make_unique<MailHost::Objects>();

  auto& store = runtime::registerClass(hp::kLibraryStore);
  store.addInstanceOperation<hp::MessagesWereAddedSince>(
      hp::kMessagesWereAddedSince, [](HostObject&, const mailhost::Batch& batch, bool,
                                      std::optional<platform::Clock::TimePoint>) {
        if (!batch || !holdsUnreadMessage(*batch)) return;
        if (const HostClass* sounds = runtime::lookUpClass(hp::kSoundController)) {
          sounds->callClass<hp::PlayNewMailSound>(hp::kPlayNewMailSound);
        }
      });
  objects->store = std::make_unique<HostedStore>(store, library.store());

  runtime::registerClass(hp::kSoundController)
      .addClassOperation<hp::PlayNewMailSound>(hp::kPlayNewMailSound, [] { playNewMailSound(); });

  auto& autoFetch = runtime::registerClass(hp::kAutoFetchController);
  autoFetch.addInstanceOperation<hp::LockStateChanged>(hp::kLockStateChanged, [](HostObject&) {});
  objects->autoFetch = std::make_unique<HostObject>(autoFetch);

  auto& delegate = runtime::registerClass(hp::kMailAppController);
  delegate.addInstanceOperation<hp::DidFinishLaunchingWithOptions>(
      hp::kDidFinishLaunchingWithOptions,
      [](HostObject&, platform::Application&, const platform::LaunchOptions&) { return true; });
  objects->delegate = std::make_unique<HostObject>(delegate);

  auto& viewer = runtime::registerClass(hp::kMessageViewController);
  viewer.addInstanceOperation<hp::DisplayMessage>(
      hp::kDisplayMessage, [](HostObject& self, const mailhost::MessagePtr& message) {
        if (auto* shown = dynamic_cast<MessageViewer*>(&self)) shown->setCurrentMessage(message);
      });
  viewer.addInstanceOperation<hp::ViewDidAppear>(hp::kViewDidAppear, [](HostObject&, bool) {});
  viewer.addInstanceOperation<hp::CurrentMessage>(
      hp::kCurrentMessage, [](HostObject& self) -> mailhost::MessagePtr {
        const auto* shown = dynamic_cast<const MessageViewer*>(&self);
        return shown ? shown->currentMessage() : nullptr;
      });
  objects->viewer = std::make_unique<MessageViewer>(viewer);

  auto& list = runtime::registerClass(hp::kMailboxContentViewController);
  list.addInstanceOperation<hp::WillDisplayCell>(
      hp::kWillDisplayCell, [](HostObject&, HostObject&, HostObject&, const hp::IndexPath&) {},
      std::string(hp::kWillDisplayCellTypes));
  objects->messageList = std::make_unique<HostObject>(list);

  auto& cell = runtime::registerClass(hp::kMailboxContentViewCell);
  cell.addInstanceOperation<hp::PrepareForReuse>(hp::kPrepareForReuse, [](HostObject& self) {
    if (auto* row = dynamic_cast<MessageListCell*>(&self)) row->message = nullptr;
  });
  cell.addInstanceOperation<hp::MessageGetter>(hp::kMessage,
                                               [](HostObject& self) -> mailhost::MessagePtr {
                                                 auto* row = dynamic_cast<MessageListCell*>(&self);
                                                 return row ? row->message : nullptr;
                                               });
  cell.addInstanceOperation<hp::ImageViewGetter>(
      hp::kImageView, [](HostObject& self) -> platform::ImageView* {
        auto* row = dynamic_cast<MessageListCell*>(&self);
        return row ? row->imageView.get() : nullptr;
      });
  return objects;
}

}  // namespace mail_host
