/*
 * Turns rule matches and effects into platform activity reports, one for each message or one for a
 * whole batch. A caller reads the messages with activityMessagesOf before an effect runs and hands
 * that snapshot to reportEffect afterwards, so the report shows where a message was, not where it
 * went. The public functions ask for an observer first, so the host is not queried when nobody
 * listens.
 */
#include <optional>

#include "mail/activity_report_p.h"
#include "mail/descriptions.h"
#include "model/rule.h"

namespace {

// A report must never change what the engine does, so a host accessor that raises while a
// report is being built leaves that field absent instead of ending the batch.
template <typename Read>
std::optional<std::string> textOrNothing(Read&& read) {
  // Only platform::Exception is turned into an absent field; any other exception passes through.
  try {
    return read();
  } catch (const platform::Exception&) {
    return std::nullopt;
  }
}

platform::ActivityMessage activityMessageOf(const mailhost::MessagePtr& message) {
  platform::ActivityMessage entry;
  entry.description = describe(message);
  // A null message still yields an entry, with the description alone.
  if (!message) return entry;
  entry.messageID = textOrNothing([&] { return message->messageID(); });
  entry.subject = textOrNothing([&] { return message->subject(); });
  entry.sender = textOrNothing([&] { return message->senderAddressComment(); });
  // The return type is spelled out because the two branches return different types, which
  // deduction would reject.
  entry.mailbox = textOrNothing([&]() -> std::optional<std::string> {
    const auto mailbox = message->mailbox();
    if (!mailbox) return std::nullopt;
    return mailbox->URLString();
  });
  return entry;
}

}  // namespace

void reportRuleMatched(const QuillsortRule& rule, const mailhost::MessagePtr& message) {
  if (!platform::activityIsObserved()) return;
  platform::reportActivity({.kind = platform::ActivityKind::RuleMatched,
                            .message = activityMessageOf(message),
                            .rule = rule.name()});
}

std::vector<platform::ActivityMessage> activityMessagesOf(const mailhost::MessageList& messages) {
  std::vector<platform::ActivityMessage> entries;
  if (!platform::activityIsObserved()) return entries;
  entries.reserve(messages.size());
  for (const auto& message : messages) entries.push_back(activityMessageOf(message));
  return entries;
}

void reportEffect(platform::ActivityKind kind,
                  const std::vector<platform::ActivityMessage>& messages, const std::string& detail,
                  const platform::Exception* failure) {
  if (!platform::activityIsObserved()) return;
  // Built once for all messages, as name and reason: "NSInternalInconsistencyException: injected
  // failure". It stays absent when the effect succeeded.
  std::optional<std::string> failureText;
  if (failure) failureText = failure->name() + ": " + failure->reason();
  for (const auto& message : messages) {
    platform::reportActivity(
        {.kind = kind, .message = message, .detail = detail, .failure = failureText});
  }
}

void reportBatchEffect(platform::ActivityKind kind, const std::string& detail) {
  if (!platform::activityIsObserved()) return;
  platform::reportActivity({.kind = kind, .detail = detail});
}
