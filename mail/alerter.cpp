#include "mail/alerter.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "mail/descriptions.h"
#include "mail/host/message_link.h"
#include "mail/repeat_result.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace {

// The sender text of a message without a display name: its first sender as the library gives
// it, or nothing.
std::optional<std::string> firstSender(const mailhost::Message& message) {
  if (!message.answersSenders()) return message.sender();
  const auto senders = message.senders();
  if (senders.empty()) return std::nullopt;
  return senders.front();
}

// Reads what the notification shows of one alerted message. The host may fail on any field; the
// entry then keeps what was read, so the alert still counts and is still presented.
QuillsortAlerter::DisplayEntry displayEntryFor(const QuillsortRuleResults::AlertEntry& alert) {
  QuillsortAlerter::DisplayEntry entry;
  entry.showSender = alert.displaySender;
  entry.showSubject = alert.displaySubject;
  entry.sender = std::string(alert_text::kUnknownSender);
  try {
    if (entry.showSender) {
      auto name = alert.message->senderAddressComment();
      if (!name) name = firstSender(*alert.message);
      if (name) entry.sender = std::move(*name);
    }
    if (entry.showSubject) entry.subject = alert.message->subject();
  } catch (const platform::Exception& failure) {
    // A message that cannot be read must not end the alert on the main thread.
    logFailure(fmt::format("Unable to read message {} for alert", describe(alert.message)),
               failure);
  }
  return entry;
}

struct PendingNotification {
  std::mutex mutex;
  std::optional<platform::PlistDictionary> info;
};

PendingNotification& pending() {
  static auto* const state = new PendingNotification();
  return *state;
}

// The library ID a notification's user info names, or nothing.
std::optional<std::uint32_t> notificationLibraryID(const platform::PlistDictionary& userInfo) {
  const auto found = userInfo.find(alert_text::kNotificationLibraryIDKey);
  if (found == userInfo.end()) return std::nullopt;
  const auto value = found->second.asInteger();
  if (!value || *value < 0 || *value > std::int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

QuillsortAlerter& QuillsortAlerter::sharedAlerter() {
  // Never destroyed: the main thread may still alert while the process exits.
  static auto* const alerter = new QuillsortAlerter();
  return *alerter;
}

void QuillsortAlerter::alertWithMsgs(const std::vector<QuillsortRuleResults::AlertEntry>& alerts) {
  auto& application = platform::application();
  if (!application.hasLocalNotifications()) {
    platform::log("Quillsort: Local notifications are not available; skipping alert.");
    return;
  }

  m_count += static_cast<std::uint32_t>(alerts.size());
  for (const auto& alert : alerts) {
    if (alert.displaySender || alert.displaySubject) m_msgs.push_back(displayEntryFor(alert));
  }
  while (m_msgs.size() > kMaxShownMessages) m_msgs.pop_front();
  if (!alerts.empty()) {
    const auto& last = alerts.back().message;
    try {
      m_libraryID = last->libraryID();
    } catch (const platform::Exception& failure) {
      // The notification is still presented; opening it then leads to no message.
      m_libraryID = 0;
      logFailure(fmt::format("Unable to read message {} for alert", describe(last)), failure);
    }
  }

  platform::LocalNotification notification;
  notification.alertBody = bodyText();
  notification.userInfo.emplace(std::string(alert_text::kNotificationLibraryIDKey),
                                platform::PlistValue(std::int64_t{m_libraryID}));
  application.presentLocalNotificationNow(notification);
}

void QuillsortAlerter::reset() {
  m_count = 0;
  m_libraryID = 0;
  m_msgs.clear();
}

std::string QuillsortAlerter::bodyText() const {
  std::string body;
  if (m_count > 2 || m_msgs.empty()) {
    body = fmt::format("{} new message{}.", m_count, m_count == 1 ? "" : "s");
  }
  const std::string_view separator = m_msgs.size() <= 2 ? ":\n" : ": ";
  for (auto entry = m_msgs.rbegin(); entry != m_msgs.rend(); ++entry) {
    if (!body.empty()) body += '\n';
    const std::string_view subject = entry->subject ? *entry->subject : alert_text::kNoSubject;
    if (entry->showSender) {
      body += entry->sender;
      if (entry->showSubject) {
        body += separator;
        body += subject;
      }
    } else if (entry->showSubject) {
      body += subject;
    }
  }
  return body;
}

void QuillsortRuleResults::showAlerts() {
  auto& application = platform::application();
  bool locked = false;
  try {
    locked = application.isDeviceLocked();
  } catch (const platform::Exception& failure) {
    logFailure("Unable to get lock state", failure);
  }
  if (!locked) {
    QuillsortAlerter alerter;
    alerter.alertWithMsgs(alerts());
    return;
  }
  // The new notification, with the totals since the device was locked, takes the place of the
  // earlier ones.
  application.cancelAllLocalNotifications();
  QuillsortAlerter::sharedAlerter().alertWithMsgs(alerts());
}

bool handleQuillsortNotification(const std::optional<platform::PlistDictionary>& userInfo) {
  auto& application = platform::application();
  if (application.isForeground()) return false;
  if (!userInfo || !notificationLibraryID(*userInfo)) return false;
  application.cancelAllLocalNotifications();
  std::lock_guard lock(pending().mutex);
  pending().info = userInfo;
  return true;
}

void launchWithOptions() {
  std::optional<platform::PlistDictionary> info;
  {
    std::lock_guard lock(pending().mutex);
    info = std::exchange(pending().info, std::nullopt);
  }
  if (!info) return;
  const auto libraryID = notificationLibraryID(*info);
  if (!libraryID) return;
  const std::string link = mailhost::messageLink(*libraryID);
  try {
    (void)platform::application().openURL(link);
  } catch (const platform::Exception& failure) {
    // Already cleared above, so a link that fails is not tried again.
    logFailure(fmt::format("Unable to open URL {}", link), failure);
  }
}

std::optional<platform::PlistDictionary> pendingNotificationInfo() {
  std::lock_guard lock(pending().mutex);
  return pending().info;
}

namespace alert_hooks {

void didReceiveLocalNotificationAdded(const platform::LocalNotification& notification) {
  (void)handleQuillsortNotification(notification.userInfo);
}

void didReceiveLocalNotificationReplaced(
    const platform::LocalNotification& notification,
    const std::function<void(const platform::LocalNotification&)>& replaced) {
  if (handleQuillsortNotification(notification.userInfo)) return;
  if (replaced) replaced(notification);
}

bool didFinishLaunchingWithOptions(
    const platform::LaunchOptions& options,
    const std::function<bool(const platform::LaunchOptions&)>& replaced) {
  std::optional<platform::PlistDictionary> userInfo;
  if (options.localNotification) userInfo = options.localNotification->userInfo;
  (void)handleQuillsortNotification(userInfo);
  return replaced ? replaced(options) : true;
}

void lockStateChanged(const std::function<void()>& replaced) {
  QuillsortRepeatResult::cancelRepeats();
  // The shared alerter belongs to the main thread; a reset handed there runs after any alert
  // already posted and before any posted later, so it never overlaps one.
  auto reset = [] { QuillsortAlerter::sharedAlerter().reset(); };
  if (platform::RunLoop::main().isMainThread()) {
    reset();
  } else {
    platform::performOnMainThread(reset, false);
  }
  if (replaced) replaced();
}

}  // namespace alert_hooks
