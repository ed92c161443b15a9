#pragma once

// What tapping a notification does on the platform, shared by the desktop's notifications and
// the web view's notification list.

#include <string_view>

#include "platform/hook_runtime.h"
#include "platform/local_notification.h"

namespace mail_host {

// On the main thread: the application is told of `notification` while it is not in front (when
// `delegate` answers the receipt operation), then comes to the front, as a tap does; an extension
// that took the notification over opens its message then. A failure of the delegate is logged
// under `who` and the application still comes to the front.
void tapNotification(platform::HostObject& delegate,
                     const platform::LocalNotification& notification, std::string_view who);

}  // namespace mail_host
