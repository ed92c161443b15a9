#pragma once

// The engine's side of the activity report (platform/activity.h): turns rules, messages and
// effects into reports. Every function does nothing while no sink is installed, and none of them
// raises platform::Exception, so reporting never changes what the engine does. Any thread.

#include <string>
#include <vector>

#include "mail/host/mail_library.h"
#include "platform/activity.h"
#include "platform/exception.h"

class QuillsortRule;

// Reports that `rule` matched `message`.
void reportRuleMatched(const QuillsortRule& rule, const mailhost::MessagePtr& message);

// The messages as they are now, to be read before an effect moves or changes them; empty while
// no sink is installed. A field the host fails to give is left absent.
[[nodiscard]] std::vector<platform::ActivityMessage> activityMessagesOf(
    const mailhost::MessageList& messages);

// Reports one effect of `kind` for each of `messages`, with `failure` when the effect failed.
void reportEffect(platform::ActivityKind kind,
                  const std::vector<platform::ActivityMessage>& messages, const std::string& detail,
                  const platform::Exception* failure = nullptr);

// Reports one effect of `kind` for the whole batch (one sound, one vibration).
void reportBatchEffect(platform::ActivityKind kind, const std::string& detail);
