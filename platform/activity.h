#pragma once

// The activity report: what the rules did to which message, for a person who wants to know why
// a message moved. The engine reports each rule that matched a message and each effect it
// carried out; the host decides where reports go by installing a sink (the mail host writes them
// to a journal file). Without a sink, reports are dropped and cost one check.
//
// Any thread may report; sinks run on the reporting thread, one report at a time, and must not
// report in turn. Reports never raise: a sink that fails must swallow its own failure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform {

// What happened. The texts of activityKindText are written to journal files; never re-spell
// one.
enum class ActivityKind {
  RuleMatched,
  FlagsSet,
  Copied,
  Moved,
  SoundPlayed,
  Vibrated,
  AlertPosted,
  CommandStarted,
  ReminderScheduled,
};

// "rule matched", "flags set", "copied", "moved", "sound played", "vibrated", "alert posted",
// "command started", "reminder scheduled".
[[nodiscard]] std::string_view activityKindText(ActivityKind kind);

// The message a report is about, as it was when the effect began. Fields the host could not
// give are absent.
struct ActivityMessage {
  // The host's own description of the message.
  std::string description;
  std::optional<std::string> messageID;
  std::optional<std::string> subject;
  std::optional<std::string> sender;
  // The URL text of the mailbox the message was in.
  std::optional<std::string> mailbox;
};

struct ActivityEvent {
  ActivityKind kind = ActivityKind::RuleMatched;
  // Set by reportActivity from the platform clock.
  Clock::TimePoint time = {};
  // Absent for effects of the whole batch (one sound, one vibration).
  std::optional<ActivityMessage> message = {};
  // The name of the rule that matched (RuleMatched only).
  std::string rule = {};
  // What was done: the flags, the destination mailbox, the sound file, the command, ...
  std::string detail = {};
  // Set when the effect was tried and failed: "<name>: <reason>".
  std::optional<std::string> failure = {};
};

using ActivitySink = std::function<void(const ActivityEvent& event)>;

// Whether a sink is installed, so a reporter can skip building a report nobody reads.
[[nodiscard]] bool activityIsObserved();

// Stamps the event's time and hands it to the sink; does nothing without one.
void reportActivity(ActivityEvent event);

// Replaces the sink and returns the previous one; an empty sink drops reports.
ActivitySink setActivitySink(ActivitySink sink);

}  // namespace platform
