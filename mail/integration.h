#pragma once

// The mail extension's place in the mail application: what happens when the library is loaded
// (the process-wide objects, the address pattern, the rules-changed registration, the
// relevant-message service, the first load of the rules and the hooks it installs), the reload
// of the rules when the settings side says they changed, and the fields of the relevant message
// (the message last shown, or the last inbox message the rules went through) that the settings
// side asks for so that a new condition or action can start from it.
//
// Threads: the load-time sequence runs on the thread that loads the library (the host's main
// thread). The message centre serves on a thread of its own, since the loading thread must
// return to the host: fieldsForRelevantMsg answers there. rulesChanged runs on the notification
// centre's delivery thread, storeFieldsForMessage on the batch thread or the view thread. All of
// them take the rule-set lock (driverState()) only to read or replace what it guards.

#include <optional>

#include "mail/host/mail_library.h"
#include "platform/property_list.h"

namespace integration {

// The fields of the relevant message, in the order they are filled in.
inline constexpr const char* kFieldKeys[] = {"Subject", "Sender", "Recipient", "Account", "Folder"};

// Replaces the loaded rules with a new rule set read from the rules file: switched off and empty
// when the file is missing or unreadable. Never leaves the rule-set lock held.
void loadRules();

// The handler of the rules-changed notification: loadRules. A batch already under way keeps the
// rules it took.
void rulesChanged();

// Records the fields of `message` as the relevant message's; null does nothing. The fields end
// at the first one the message lacks (no subject: an empty dictionary). When reading them fails
// the fields become nothing and "Quillsort: Error while attempting to store fields for msg %@:
// %@: %@" is logged.
void storeFieldsForMessage(const mailhost::MessagePtr& message);

// The relevant message's fields, or nothing when none are stored.
[[nodiscard]] std::optional<platform::PlistDictionary> fieldsForRelevantMsg();

// The load-time sequence, once per process; later calls do nothing. Returns whether the
// extension is active (false when the address pattern could not be compiled).
bool runLoadTimeSequence();

}  // namespace integration
