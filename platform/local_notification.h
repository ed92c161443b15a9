#pragma once

// A local notification as the application presents it: the text shown and the user info handed
// back when the user opens it. Plain data; one thread at a time may change a value.

#include <optional>
#include <string>

#include "platform/property_list.h"

namespace platform {

struct LocalNotification {
  std::string alertBody;
  PlistDictionary userInfo;

  friend bool operator==(const LocalNotification&, const LocalNotification&) = default;
};

// What the application was started with, as the host hands it to its launch operation.
struct LaunchOptions {
  // The entry stored under "UIApplicationLaunchOptionsLocalNotificationKey": the notification the
  // user opened to start the application, or nothing when it was started otherwise.
  std::optional<LocalNotification> localNotification;
};

}  // namespace platform
