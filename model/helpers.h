#pragma once

// Small helpers both deliverables share: the time-of-day formatter, the lookup of a mailbox from
// its stored account and mailbox URL texts, the probe for the newer system generation, and the
// one-shot vibration and sound playback used by rule actions. They keep no state and take no
// locks; any thread may call them (dateFormatter's result is then used by one thread at a time).

#include <memory>
#include <string>
#include <string_view>

#include "mail/host/mail_library.h"
#include "platform/date_formatter.h"

// A new formatter of times of day as "HH:mm" (07:05, 23:30) in the fixed locale "en_US_POSIX",
// so the text never depends on the user's language or 12/24-hour setting. Used both to print
// and to parse stored times. The caller owns it.
[[nodiscard]] std::unique_ptr<platform::DateFormatter> dateFormatter();

// The mailbox with URL text `mailboxURL`, or null. On the older library generation the account
// class looks it up directly and `accountURL` is not used; on the newer one the account with URL
// text `accountURL` is found first, and an unknown account gives null. May throw what the
// library throws.
[[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailboxUidForURL(std::string_view accountURL,
                                                                     std::string_view mailboxURL);

// Whether the system is of the newer generation (the application answers
// userInterfaceLayoutDirection).
[[nodiscard]] bool is5();

// Vibrates once; returns at once.
void doVibrate();

// Plays the sound file at `path` once, in the background, and returns at once. `path` is a
// stored platform path (as a rule holds it); it is resolved to the real file before opening,
// and log lines show it as stored. Failures are only logged:
//   "Quillsort: Unable to create system sound ID for <path>: <status>"
//   "Quillsort: Unable to add completion for system sound <path>: <status>"
// The sound's identifier is released exactly once: when its play ends, or at once when the
// completion cannot be registered.
void playSound(const std::string& path);
