#pragma once

// The mail application's classes and operations that the mail extension replaces or adds, by
// the names under which the host registers them in the hooking runtime (platform/hook_runtime.h),
// with the C++ signature each operation has there. A host registers the classes it has with
// exactly these signatures; a class or operation it lacks (an older generation) is simply not
// registered, and the extension installs only what the host answers.
//
// Receivers are the host's objects (platform::HostObject). A library store object is also a
// mailhost::LibraryStore, and a list cell also a platform::View, so the extension can reach
// them through the contract.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mail/host/mail_library.h"
#include "platform/clock.h"
#include "platform/local_notification.h"

namespace platform {
class Application;
class HostObject;
class ImageView;
}  // namespace platform

namespace mailhost::hook_points {

// The row of a table view that a cell stands for.
struct IndexPath {
  std::int64_t section = 0;
  std::int64_t row = 0;
};

// Class names.
inline constexpr std::string_view kAutoFetchController = "AutoFetchController";
inline constexpr std::string_view kMailboxContentViewCell = "MailboxContentViewCell";
inline constexpr std::string_view kMessageViewController = "MessageViewController";
inline constexpr std::string_view kMailAppController = "MailAppController";
inline constexpr std::string_view kMailboxContentViewController = "MailboxContentViewController";
inline constexpr std::string_view kSoundController = "SoundController";
inline constexpr std::string_view kMFSoundController = "MFSoundController";
inline constexpr std::string_view kLibraryStore = "LibraryStore";

// Operations, each selector with its signature.

// AutoFetchController, when the device is locked or unlocked.
inline constexpr std::string_view kLockStateChanged = "_lockStateChanged";
using LockStateChanged = void();

// MailboxContentViewCell.
inline constexpr std::string_view kPrepareForReuse = "prepareForReuse";
using PrepareForReuse = void();
// The cell's image view (never null for a cell that has one; null otherwise).
inline constexpr std::string_view kImageView = "imageView";
using ImageViewGetter = platform::ImageView*();
// The message the cell shows, or null.
inline constexpr std::string_view kMessage = "message";
using MessageGetter = MessagePtr();

// MessageViewController.
inline constexpr std::string_view kViewDidAppear = "viewDidAppear:";
using ViewDidAppear = void(bool animated);
inline constexpr std::string_view kCurrentMessage = "currentMessage";
using CurrentMessage = MessagePtr();
inline constexpr std::string_view kDisplayMessage = "displayMessage:";
using DisplayMessage = void(const MessagePtr& message);
inline constexpr std::string_view kDisplayMessageImmediately = "displayMessage:immediately:";
using DisplayMessageImmediately = void(const MessagePtr& message, bool immediately);
// The context is a host object that answers kMessage; null for no context.
inline constexpr std::string_view kSetMessageViewingContext = "setMessageViewingContext:options:";
using SetMessageViewingContext = void(platform::HostObject* context, std::uint32_t options);

// MailAppController, the application's delegate.
inline constexpr std::string_view kDidFinishLaunchingWithOptions =
    "application:didFinishLaunchingWithOptions:";
using DidFinishLaunchingWithOptions = bool(platform::Application& application,
                                           const platform::LaunchOptions& options);
inline constexpr std::string_view kDidReceiveLocalNotification =
    "application:didReceiveLocalNotification:";
using DidReceiveLocalNotification = void(platform::Application& application,
                                         const platform::LocalNotification& notification);
inline constexpr std::string_view kDidReceiveLocalNotificationTypes = "v@:@@";

// MailboxContentViewController, the message list.
inline constexpr std::string_view kDisplayThreadedViewForMessage =
    "displayThreadedViewForMessage:mall:animate:";
using DisplayThreadedViewForMessage = void(const MessagePtr& message, bool mall, bool animate);
inline constexpr std::string_view kWillDisplayCell = "tableView:willDisplayCell:forRowAtIndexPath:";
using WillDisplayCell = void(platform::HostObject& tableView, platform::HostObject& cell,
                             const IndexPath& indexPath);
inline constexpr std::string_view kWillDisplayCellTypes = "v@:@@@";
// The messages a row stands for (several for a conversation), in the order of the set.
inline constexpr std::string_view kMessagesForRow = "messagesForRow:inTableView:";
using MessagesForRow = MessageList(std::int64_t row, platform::HostObject& tableView);

// SoundController or MFSoundController: a class operation.
inline constexpr std::string_view kPlayNewMailSound = "playNewMailSound";
using PlayNewMailSound = void();

// LibraryStore: the report of a batch of added messages, in one of two generations.
inline constexpr std::string_view kMessagesWereAddedSince =
    "messagesWereAdded:forIncrementalLoading:earliestReceivedDate:";
using MessagesWereAddedSince = void(const Batch& batch, bool incrementalLoading,
                                    std::optional<platform::Clock::TimePoint> earliestReceivedDate);
inline constexpr std::string_view kMessagesWereAdded = "messagesWereAdded:forIncrementalLoading:";
using MessagesWereAdded = void(const Batch& batch, bool incrementalLoading);

}  // namespace mailhost::hook_points
