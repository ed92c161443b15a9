#pragma once

// Notification alerts: turns the alert entries of a batch into one local notification that names
// the new messages, and brings the mail application to the message a notification names when
// the user opens it.
//
// While the device is unlocked each batch gets a notification of its own, from an alerter made
// for that batch. While it is locked the shared alerter accumulates the count and the newest
// five messages across batches, and each batch replaces the notifications on screen with one
// that shows the totals; a change of the lock state empties it.
//
// Opening a notification takes two steps: the application is told of the notification (at
// launch, or on receipt) while it is not yet in the foreground, which keeps its user info as
// the pending notification info; when it then becomes active, launchWithOptions opens the
// message's link (mail/host/message_link.h).
//
// Threads: alerters, showAlerts, handleQuillsortNotification and launchWithOptions belong to the
// main thread. The lock-state replacement may run on any thread; it hands the reset of the
// shared alerter to the main thread, so it never overlaps an alert.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/rule_results.h"
#include "platform/local_notification.h"
#include "platform/property_list.h"

namespace alert_text {
// The user-info key of every notification; its value is the library ID of the message the
// notification opens, as an unsigned integer.
inline constexpr std::string_view kNotificationLibraryIDKey = "QuillsortNotification_libraryID";
// Shown in place of an absent subject.
inline constexpr std::string_view kNoSubject = "No subject.";
// Shown in place of the sender when the message has neither a display name nor a sender text.
inline constexpr std::string_view kUnknownSender = "Unknown sender";
}  // namespace alert_text

class QuillsortAlerter final {
 public:
  // What the notification text shows of one alerted message.
  struct DisplayEntry {
    // The sender's display name (the message's senderAddressComment). A message without one
    // shows its first sender text instead, and one without either alert_text::kUnknownSender.
    std::string sender;
    // The message's subject, or nothing.
    std::optional<std::string> subject;
    bool showSender = false;
    bool showSubject = false;
  };

  // The most entries msgs keeps: the newest.
  static constexpr std::size_t kMaxShownMessages = 5;

  // Empty msgs, count 0, libraryID 0.
  QuillsortAlerter() = default;
  QuillsortAlerter(const QuillsortAlerter&) = delete;
  QuillsortAlerter& operator=(const QuillsortAlerter&) = delete;

  // The process's alerter for a locked device, created on first use and kept for the life of
  // the process. Main thread only.
  [[nodiscard]] static QuillsortAlerter& sharedAlerter();

  // Counts `alerts`, keeps their display entries (the newest kMaxShownMessages), takes the
  // library ID of the last entry's message and presents one notification with the body text and
  // the user info {kNotificationLibraryIDKey: libraryID}. Without local notifications on the
  // platform it logs "Quillsort: Local notifications are not available; skipping alert." and
  // changes nothing. A message whose fields cannot be read is logged as
  // "Quillsort: Unable to read message %@ for alert: %@: %@" and shown with what could be read.
  void alertWithMsgs(const std::vector<QuillsortRuleResults::AlertEntry>& alerts);

  // count and libraryID 0, msgs emptied.
  void reset();

  // Oldest first.
  [[nodiscard]] const std::deque<DisplayEntry>& msgs() const { return m_msgs; }
  [[nodiscard]] std::uint32_t libraryID() const { return m_libraryID; }
  [[nodiscard]] std::uint32_t count() const { return m_count; }

 private:
  // The body text of the notification for the present state.
  [[nodiscard]] std::string bodyText() const;

  std::deque<DisplayEntry> m_msgs;
  std::uint32_t m_libraryID = 0;
  std::uint32_t m_count = 0;
};

// Class operations of the results that serve notifications. They are free functions here, beside
// the alerter, rather than static members of QuillsortRuleResults, so that their state
// (the pending notification info) stays in this file.

// Takes over a notification the user opened, given its user info (nothing when it has none).
// Answers false, changing nothing, while the application is in the foreground (the mail
// application handles it) and when the user info holds no library ID (a value under
// kNotificationLibraryIDKey that is an integer of 0 to 2^32-1). Otherwise withdraws every
// presented notification, keeps the user info as the pending notification info (replacing an
// earlier one) and answers true. Main thread.
bool handleQuillsortNotification(const std::optional<platform::PlistDictionary>& userInfo);

// Each time the application becomes active: if a notification is pending, clears it and opens
// the message link for its library ID through the application object. A failure to open is
// logged as "Quillsort: Unable to open URL %@: %@: %@" (link, name, reason) and not retried.
// Main thread; observes platform::kUIApplicationDidBecomeActiveNotification.
void launchWithOptions();

// Probe: the pending notification info.
[[nodiscard]] std::optional<platform::PlistDictionary> pendingNotificationInfo();

// The bodies of the mail application's operations that the integration replaces or adds. Each
// takes the previous implementation, if there is one, as `replaced`: a closure that the
// integration builds around the host's own implementation, bound to the receiver and to the
// arguments this body does not need (the application object). To wire one, the integration
// registers, for the class and selector, an implementation that calls the body here with the
// notification or launch options and a closure calling the kept implementation.
namespace alert_hooks {

// application:didReceiveLocalNotification: of MailAppController, added when the class lacks it
// (method types "v@:@@").
void didReceiveLocalNotificationAdded(const platform::LocalNotification& notification);

// application:didReceiveLocalNotification: of MailAppController, replacing the host's: the host's
// runs only for notifications not taken over.
void didReceiveLocalNotificationReplaced(
    const platform::LocalNotification& notification,
    const std::function<void(const platform::LocalNotification&)>& replaced);

// application:didFinishLaunchingWithOptions: of MailAppController: keeps the notification the
// application was launched from (if any), then answers what the host's implementation answers.
bool didFinishLaunchingWithOptions(
    const platform::LaunchOptions& options,
    const std::function<bool(const platform::LaunchOptions&)>& replaced);

// _lockStateChanged of AutoFetchController, on the thread that reports the change: cancels every
// reminder, has the shared alerter reset on the main thread (at once when already there), then
// calls the host's implementation.
void lockStateChanged(const std::function<void()>& replaced);

}  // namespace alert_hooks
