/*
 * Starts the extension once in the host process and routes the host's operations through it. The
 * start prepares the shared objects, observers and message service, loads the rules and only then
 * wraps the host's operations, so the first hooked call finds a rule set. From then on a wrapper
 * calls the host's previous implementation, where there is one, and hands the message, cell,
 * notification or batch to the extension's own code. The rules and the fields of the last recorded
 * message share one lock, which the message service also takes to answer.
 */
#include "mail/integration.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "mail/alerter.h"
#include "mail/conditions.h"
#include "mail/driver.h"
#include "mail/highlighting.h"
#include "mail/host/hook_points.h"
#include "mail/repeat_result.h"
#include "mail/sound_suppressor.h"
#include "model/helpers.h"
#include "model/product.h"
#include "model/rule_set.h"
#include "model/rules_file.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/hook_runtime.h"
#include "platform/log.h"
#include "platform/message_centre.h"
#include "platform/notification_centre.h"
#include "platform/notification_centre_local.h"

namespace integration {

namespace {

namespace hp = mailhost::hook_points;
using platform::HostClass;
using platform::HostObject;

// The relevant message's fields. Guarded by the rule-set lock (driverState().ruleSetLock()).
std::optional<platform::PlistDictionary>& relevantFields() {
  // A function-local static is built on first use, so it needs no start-up order. An absent value
  // means that no message was recorded or the last recording raised; an empty dictionary means the
  // message had no subject.
  static std::optional<platform::PlistDictionary> fields;
  return fields;
}

// The fields of `message` in key order, ending at the first one it lacks. Raises what the
// message's operations raise, and NSRangeException when it has no sender or no recipient.
platform::PlistDictionary fieldsOf(const mailhost::Message& message) {
  // Stopping early keeps the fields gathered so far: a message with subject, sender and recipient
  // but no account gives three entries, even when its mailbox is known. A missing sender or
  // recipient raises instead, which discards the subject too, as the caller stores only a returned
  // dictionary.
  platform::PlistDictionary fields;
  const auto subject = message.subject();
  if (!subject) return fields;
  fields.emplace("Subject", *subject);
  const auto senders = sendersOfMessage(message);
  if (senders.empty()) {
    throw platform::Exception("NSRangeException",
                              "no sender: index 0 beyond bounds of an empty list");
  }
  fields.emplace("Sender", senders.front());
  const auto recipients = recipientsOfMessage(message);
  if (recipients.empty()) {
    throw platform::Exception("NSRangeException",
                              "no recipient: index 0 beyond bounds of an empty list");
  }
  fields.emplace("Recipient", recipients.front());
  const auto account = message.account();
  if (!account) return fields;
  fields.emplace("Account", account->URLString());
  const auto mailbox = message.mailbox();
  if (!mailbox) return fields;
  fields.emplace("Folder", mailbox->URLString());
  return fields;
}

void logHookFailure(std::string_view className, std::string_view selector,
                    const platform::Exception& failure) {
  platform::logf("Quillsort: Unable to hook {} of {}: {}: {}", selector, className, failure.name(),
                 failure.reason());
}

// Runs one row of the hook table. A class the host lacks installs nothing; an operation the
// host registered under another signature is logged, and the next row goes on.
template <typename Install>
void installRow(std::string_view className, std::string_view selector, Install&& install) {
  HostClass* cls = platform::runtime::lookUpClass(className);
  if (!cls) return;
  // A row's failure stays in the row only when it is a platform::Exception; any other exception
  // would leave the rows that follow uninstalled.
  try {
    install(*cls);
  } catch (const platform::Exception& failure) {
    logHookFailure(className, selector, failure);
  }
}

// Replaced operations that show a message record it as the relevant one.
void hookMessageViews() {
  installRow(hp::kMessageViewController, hp::kViewDidAppear, [](HostClass& cls) {
    (void)cls.replaceInstanceOperation<hp::ViewDidAppear>(
        hp::kViewDidAppear, [](platform::InstanceImplementation<hp::ViewDidAppear> previous) {
          return [previous](HostObject& self, bool animated) {
            // The current message is asked for after the host's own work, so it is the one the
            // view ends up with.
            previous(self, animated);
            if (self.answers(hp::kCurrentMessage)) {
              storeFieldsForMessage(
                  platform::runtime::call<hp::CurrentMessage>(self, hp::kCurrentMessage));
            }
          };
        });
  });
}

void hookMessageViewsWhenAnswered() {
  installRow(
      hp::kMailboxContentViewController, hp::kDisplayThreadedViewForMessage, [](HostClass& cls) {
        using Sig = hp::DisplayThreadedViewForMessage;
        (void)cls.replaceInstanceOperation<Sig>(
            hp::kDisplayThreadedViewForMessage, [](platform::InstanceImplementation<Sig> previous) {
              return [previous](HostObject& self, const mailhost::MessagePtr& message, bool mall,
                                bool animate) {
                // Recorded before the host's turn, unlike in the other message hooks: when the
                // host shows a message from inside this call and another hook records it, that
                // later record stays.
                storeFieldsForMessage(message);
                previous(self, message, mall, animate);
              };
            });
      });
  installRow(hp::kMailboxContentViewController, hp::kWillDisplayCell, [](HostClass& cls) {
    using Sig = hp::WillDisplayCell;
    // One body serves both cases. A replacement receives the host's implementation as `previous`;
    // when there was nothing to replace, the same body is added with a null `previous` and only
    // the highlighting runs.
    const auto customise = [](platform::InstanceImplementation<Sig> previous) {
      return [previous](HostObject& self, HostObject& tableView, HostObject& cell,
                        const hp::IndexPath& indexPath) {
        if (previous) previous(self, tableView, cell, indexPath);
        highlighting::customiseCell(self, tableView, cell, indexPath);
      };
    };
    if (!cls.replaceInstanceOperation<Sig>(hp::kWillDisplayCell, customise)) {
      (void)cls.addInstanceOperation<Sig>(hp::kWillDisplayCell, customise(nullptr),
                                          std::string(hp::kWillDisplayCellTypes));
    }
  });
  installRow(hp::kMessageViewController, hp::kDisplayMessage, [](HostClass& cls) {
    (void)cls.replaceInstanceOperation<hp::DisplayMessage>(
        hp::kDisplayMessage, [](platform::InstanceImplementation<hp::DisplayMessage> previous) {
          return [previous](HostObject& self, const mailhost::MessagePtr& message) {
            previous(self, message);
            storeFieldsForMessage(message);
          };
        });
  });
  installRow(hp::kMessageViewController, hp::kDisplayMessageImmediately, [](HostClass& cls) {
    // Leaving here also leaves setMessageViewingContext:options: alone, because its row is nested
    // below. A host without displayMessage:immediately: therefore gets neither hook.
    if (!cls.instancesAnswer(hp::kDisplayMessageImmediately)) return;
    using Sig = hp::DisplayMessageImmediately;
    (void)cls.replaceInstanceOperation<Sig>(
        hp::kDisplayMessageImmediately, [](platform::InstanceImplementation<Sig> previous) {
          return
              [previous](HostObject& self, const mailhost::MessagePtr& message, bool immediately) {
                previous(self, message, immediately);
                storeFieldsForMessage(message);
              };
        });
    // The nested row has its own catch, so a failure here is logged under this selector and leaves
    // the replacement above in place. If that replacement raises, this row is not reached.
    installRow(hp::kMessageViewController, hp::kSetMessageViewingContext, [](HostClass& viewCls) {
      using ContextSig = hp::SetMessageViewingContext;
      (void)viewCls.replaceInstanceOperation<ContextSig>(
          hp::kSetMessageViewingContext, [](platform::InstanceImplementation<ContextSig> previous) {
            return [previous](HostObject& self, HostObject* context, std::uint32_t options) {
              previous(self, context, options);
              if (context && context->answers(hp::kMessage)) {
                storeFieldsForMessage(
                    platform::runtime::call<hp::MessageGetter>(*context, hp::kMessage));
              }
            };
          });
    });
  });
}

void hookApplicationDelegate() {
  installRow(hp::kMailAppController, hp::kDidFinishLaunchingWithOptions, [](HostClass& cls) {
    using Sig = hp::DidFinishLaunchingWithOptions;
    (void)cls.replaceInstanceOperation<Sig>(
        hp::kDidFinishLaunchingWithOptions, [](platform::InstanceImplementation<Sig> previous) {
          return [previous](HostObject& self, platform::Application& application,
                            const platform::LaunchOptions& options) {
            // The host's launch is handed over as a callback that takes the options, so the callee
            // decides when it runs and with which options. It captures this call's arguments by
            // reference and must not be kept after the return.
            return alert_hooks::didFinishLaunchingWithOptions(
                options, [&](const platform::LaunchOptions& passed) {
                  return previous(self, application, passed);
                });
          };
        });
  });
  installRow(hp::kMailAppController, hp::kDidReceiveLocalNotification, [](HostClass& cls) {
    using Sig = hp::DidReceiveLocalNotification;
    const bool replaced = cls.replaceInstanceOperation<Sig>(
        hp::kDidReceiveLocalNotification, [](platform::InstanceImplementation<Sig> previous) {
          return [previous](HostObject& self, platform::Application& application,
                            const platform::LocalNotification& notification) {
            alert_hooks::didReceiveLocalNotificationReplaced(
                notification, [&](const platform::LocalNotification& passed) {
                  previous(self, application, passed);
                });
          };
        });
    // Without a host implementation there is no previous call to hand over, so the added operation
    // uses a separate entry point that takes the notification alone.
    if (!replaced) {
      (void)cls.addInstanceOperation<Sig>(
          hp::kDidReceiveLocalNotification,
          [](HostObject&, platform::Application&, const platform::LocalNotification& notification) {
            alert_hooks::didReceiveLocalNotificationAdded(notification);
          },
          std::string(hp::kDidReceiveLocalNotificationTypes));
    }
  });
}

void hookNewMailSound() {
  // SoundController wins when both classes exist. With neither, the second name is passed on and
  // installRow finds no class, so nothing is hooked.
  const std::string_view className = platform::runtime::lookUpClass(hp::kSoundController)
                                         ? hp::kSoundController
                                         : hp::kMFSoundController;
  installRow(className, hp::kPlayNewMailSound, [](HostClass& cls) {
    using Sig = hp::PlayNewMailSound;
    const HostClass* controller = &cls;
    (void)cls.replaceClassOperation<Sig>(
        hp::kPlayNewMailSound, [controller](platform::ClassImplementation<Sig> previous) {
          return [controller, previous]() {
            // The two callbacks differ: the first calls the class operation by name and so passes
            // through this replacement again, while `previous` goes straight to the host's
            // implementation. The first captures only the class pointer, by value, so it does not
            // depend on this call's locals.
            soundSuppressor().newMailSoundRequested(
                [controller] { controller->callClass<Sig>(hp::kPlayNewMailSound); }, previous);
          };
        });
  });
}

// The host's store object as the contract's library store, or null when it is not one.
mailhost::LibraryStore* storeOf(HostObject& self) {
  // HostObject and LibraryStore are unrelated bases of a store such as HostedStore, so only a
  // run-time cast can cross from one to the other.
  return dynamic_cast<mailhost::LibraryStore*>(&self);
}

void hookLibraryStore() {
  installRow(hp::kLibraryStore, hp::kMessagesWereAddedSince, [](HostClass& cls) {
    // Just one of the two reports is hooked, the longer one when the host has it. Hooking both
    // would handle a batch twice if the host's longer operation calls the shorter one.
    if (cls.instancesAnswer(hp::kMessagesWereAddedSince)) {
      using Sig = hp::MessagesWereAddedSince;
      (void)cls.replaceInstanceOperation<Sig>(
          hp::kMessagesWereAddedSince, [](platform::InstanceImplementation<Sig> previous) {
            return [previous](HostObject& self, const mailhost::Batch& batch, bool incremental,
                              std::optional<platform::Clock::TimePoint> earliest) {
              mailhost::LibraryStore* store = storeOf(self);
              if (!store) return previous(self, batch, incremental, earliest);
              // The callback uses the batch and values it is given, not the original arguments, so
              // the callee can change what the host is told. Its store argument is ignored because
              // `self` is that same object.
              messagesWereAdded(*store, batch, incremental, earliest,
                                [&](mailhost::LibraryStore&, const mailhost::Batch& passed,
                                    bool passedIncremental,
                                    std::optional<platform::Clock::TimePoint> passedEarliest) {
                                  previous(self, passed, passedIncremental, passedEarliest);
                                });
            };
          });
      return;
    }
    using Sig = hp::MessagesWereAdded;
    (void)cls.replaceInstanceOperation<Sig>(
        hp::kMessagesWereAdded, [](platform::InstanceImplementation<Sig> previous) {
          return [previous](HostObject& self, const mailhost::Batch& batch, bool incremental) {
            mailhost::LibraryStore* store = storeOf(self);
            if (!store) return previous(self, batch, incremental);
            messagesWereAdded(
                *store, batch, incremental,
                [&](mailhost::LibraryStore&, const mailhost::Batch& passed,
                    bool passedIncremental) { previous(self, passed, passedIncremental); });
          };
        });
  });
}

void observeBecameActive(void (*operation)()) {
  (void)platform::LocalNotificationCentre::defaultCentre().addObserver(
      std::string(platform::kUIApplicationDidBecomeActiveNotification),
      [operation](std::string_view) { operation(); });
}

// The hook table, in its order.
void installHooks() {
  // Row 1: the lock state.
  installRow(hp::kAutoFetchController, hp::kLockStateChanged, [](HostClass& cls) {
    (void)cls.replaceInstanceOperation<hp::LockStateChanged>(
        hp::kLockStateChanged, [](platform::InstanceImplementation<hp::LockStateChanged> previous) {
          return [previous](HostObject& self) {
            alert_hooks::lockStateChanged([&] { previous(self); });
          };
        });
  });
  // Row 2: clean-up of a list cell before reuse.
  installRow(hp::kMailboxContentViewCell, hp::kPrepareForReuse, [](HostClass& cls) {
    (void)cls.replaceInstanceOperation<hp::PrepareForReuse>(
        hp::kPrepareForReuse, [](platform::InstanceImplementation<hp::PrepareForReuse> previous) {
          return [previous](HostObject& self) {
            previous(self);
            highlighting::cleanUpCellForReuse(self);
          };
        });
  });
  // Row 3.
  hookMessageViews();
  // Rows 4 and 5 and the launch observer exist only on the older generation, and the delegate's
  // rows only when the application can present local notifications.
  if (!is5()) {
    observeBecameActive(&launchWithOptions);
    if (platform::application().answersPresentLocalNotificationNow()) hookApplicationDelegate();
  }
  // Rows 6 to 10.
  hookMessageViewsWhenAnswered();
  // Row 11.
  hookNewMailSound();
  // Row 12 or 13.
  hookLibraryStore();
}

void startMessageCentre() {
  try {
    // The loading thread is the host's main thread and must return to the host, so the server
    // serves on a thread of its own. It lives as long as the process.
    auto server = platform::MessageCentreServer::create(std::string(product::kProductIdentifier));
    // Registered before start, so the handler is in place for the first request. It answers on the
    // server's side, so it relies on the lock and the copy in fieldsForRelevantMsg rather than
    // touching the fields itself.
    server->registerMessage(std::string(product::kFieldsForRelevantMsg),
                            [](std::string_view, const std::optional<platform::PlistDictionary>&) {
                              return fieldsForRelevantMsg();
                            });
    // Ownership is given up only after start has succeeded, which leaves the server running for
    // good. When an earlier step raises, the smart pointer still destroys it, and the load goes on
    // without the service.
    server->start();
    (void)server.release();
  } catch (const platform::Exception& failure) {
    platform::logf("Quillsort: Unable to start message centre {}: {}: {}",
                   product::kProductIdentifier, failure.name(), failure.reason());
  }
}

}  // namespace

void loadRules() {
  // The lock is held from the reset to the assignment, file reading included, so code that takes
  // it never sees the gap without rules. A null result from the reader is also replaced by an
  // empty rule set before the lock is released.
  driverState().withRuleSetLock([](QuillsortDriverState::Guarded& guarded) {
    guarded.currentRules.reset();
    std::shared_ptr<const Quillsort> rules;
    // The reader reads wrong value types as defaults; should anything still raise, a
    // switched-off, empty rule set takes the file's place, and the lock is released as usual.
    try {
      rules = readRules(rulesFilePath());
    } catch (const platform::Exception& failure) {
      platform::logf("Quillsort: Unable to load rules: {}: {}", failure.name(), failure.reason());
    } catch (const std::exception& failure) {
      platform::logf("Quillsort: Unable to load rules: {}", failure.what());
    }
    guarded.currentRules = rules ? std::move(rules) : std::make_shared<const Quillsort>();
  });
}

void rulesChanged() { loadRules(); }

void storeFieldsForMessage(const mailhost::MessagePtr& message) {
  // A null message changes nothing: the fields of the one before stay.
  if (!message) return;
  std::lock_guard lock(driverState().ruleSetLock());
  // Cleared first, so a message whose fields raise leaves nothing behind rather than the fields of
  // the one before, which would pass for its own.
  relevantFields().reset();
  try {
    relevantFields() = fieldsOf(*message);
  } catch (const platform::Exception& failure) {
    platform::logf("Quillsort: Error while attempting to store fields for msg {}: {}: {}",
                   message->description(), failure.name(), failure.reason());
  }
}

// Returns a copy made under the lock, so the caller can use it while another thread records the
// next message.
std::optional<platform::PlistDictionary> fieldsForRelevantMsg() {
  std::lock_guard lock(driverState().ruleSetLock());
  return relevantFields();
}

// Later calls only return the first outcome, and a call made meanwhile on another thread waits in
// call_once until the sequence ends. An exception that escapes the sequence leaves the flag unset,
// so the next call would run it from the top.
bool runLoadTimeSequence() {
  static std::once_flag once;
  static bool active = false;
  std::call_once(once, [] {
    highlighting::addDefaultWillDisplayCell();
    // 1. The process-wide objects.
    (void)QuillsortRepeatResult::activeRepeats();
    (void)QuillsortAlerter::sharedAlerter();
    (void)soundSuppressor();
    driverState().setStoreFieldsForMessage(&storeFieldsForMessage);
    // 2. The address pattern; without it no rule ever runs in this process.
    if (!compileEmailAddressRegex()) return;
    // 3. Reload on every change of the rules.
    (void)platform::SystemNotificationCentre::defaultCentre().addObserver(
        std::string(product::kRulesChangedNotification), [](std::string_view) { rulesChanged(); });
    // 4. The relevant-message service.
    startMessageCentre();
    // 5. Reminders end when the application becomes active.
    observeBecameActive(&QuillsortRepeatResult::cancelRepeats);
    // 6.
    loadRules();
    // 7 and 8.
    installHooks();
    // Set last, so true means that the pattern compiled and the sequence reached its end. It does
    // not promise that the message centre started or that each hook went in, because those
    // failures are only logged.
    active = true;
  });
  return active;
}

}  // namespace integration
