/*
 * Plays out a notification tap as state changes on the shared application object around one
 * optional delegate call.
 */
#include "hosts/mail/mail_host_notification_tap.h"

#include "mail/host/hook_points.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/log.h"

namespace mail_host {

namespace hp = mailhost::hook_points;

void tapNotification(platform::HostObject& delegate,
                     const platform::LocalNotification& notification, std::string_view who) {
  platform::Application& application = platform::application();
  try {
    if (delegate.answers(hp::kDidReceiveLocalNotification)) {
      // Must precede the call, since the delegate is handed this same application object.
      application.setForeground(false);
      platform::runtime::call<hp::DidReceiveLocalNotification>(
          delegate, hp::kDidReceiveLocalNotification, application, notification);
    }
  } catch (const platform::Exception& failure) {
    platform::logf("{}: Unable to hand a notification to {}: {}: {}", who, delegate.className(),
                   failure.name(), failure.reason());
  }
  // Outside the try block, so a delegate without the operation and a caught platform::Exception
  // both still reach it.
  application.setForeground(true);
}

}  // namespace mail_host
