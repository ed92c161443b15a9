#include "mail/rule_results.h"

#include <fmt/format.h>

#include "mail/activity_report_p.h"
#include "mail/command_processor.h"
#include "mail/descriptions.h"
#include "mail/repeat_result.h"
#include "mail/sound_suppressor.h"
#include "model/helpers.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/run_loop.h"

namespace {

// Appends to a group's messages, giving a new group room for a few, since a list row or a small
// batch adds a few messages to each group.
void addToGroup(mailhost::MessageList& group, const mailhost::MessagePtr& message) {
  constexpr std::size_t kFirstRoom = 4;
  if (group.capacity() == 0) group.reserve(kFirstRoom);
  group.push_back(message);
}

}  // namespace

std::shared_ptr<QuillsortRuleResults> QuillsortRuleResults::create() {
  // The constructor is private so that every results object is owned by a shared_ptr.
  return std::shared_ptr<QuillsortRuleResults>(new QuillsortRuleResults());
}

std::shared_ptr<mailhost::MailboxUid> QuillsortRuleResults::mailboxForDestination(
    const QuillsortDestination& destination) {
  return mailboxUidForURL(destination.account, destination.folder);
}

void QuillsortRuleResults::addResult(const std::shared_ptr<const QuillsortRuleResult>& result,
                                     const mailhost::MessagePtr& message) {
  MergeMemo memo;
  addResult(result, message, memo);
}

void QuillsortRuleResults::addResult(const std::shared_ptr<const QuillsortRuleResult>& result,
                                     const mailhost::MessagePtr& message, MergeMemo& memo) {
  if (result->colour()) m_colour = result->colour();
  if (result->suppressSound()) ++m_soundSuppressionVotes;
  if (result->sound()) m_sound = result->sound();
  if (result->vibrate()) m_vibrate = true;
  if (result->alert()) {
    m_alerts.push_back({message, result->displaySender(), result->displaySubject()});
  }
  if (result->repeatSeconds() != 0) m_repeats[mailhost::MessageKey{message}].push_back(result);
  for (const auto& cmd : result->cmds()) m_cmds.push_back({cmd, message});

  if (!result->flags().empty()) {
    if (memo.flagsGroup == kNoGroup)
      memo.flagsGroup = m_flagsForMessages.positionOf(result->flags());
    addToGroup(m_flagsForMessages.valueAt(memo.flagsGroup), message);
  }
  const auto& copies = result->copies();
  if (memo.copies.size() != copies.size()) memo.copies.resize(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    addDestination(m_copiesForMessages, copies[i], memo.copies[i], message);
  }
  if (result->move()) addDestination(m_movesForMessages, *result->move(), memo.move, message);
}

const std::shared_ptr<mailhost::MailboxUid>& QuillsortRuleResults::destinationMailbox(
    const QuillsortDestination& destination) {
  auto known = m_destinationMailboxes.find(destination);
  if (known == m_destinationMailboxes.end()) {
    known = m_destinationMailboxes.emplace(destination, mailboxForDestination(destination)).first;
  }
  return known->second;
}

void QuillsortRuleResults::addDestination(DestinationGroups& groups,
                                          const QuillsortDestination& destination,
                                          DestinationTarget& target,
                                          const mailhost::MessagePtr& message) {
  if (!target.resolved) {
    // A lookup that raises leaves the target unresolved, to be tried again.
    target.mailbox = destinationMailbox(destination);
    target.resolved = true;
  }
  if (!target.mailbox) return;
  // A message is never copied or moved into the mailbox it is in.
  const auto current = message->mailbox();
  if (current && target.mailbox->isEqual(*current)) return;
  // The group is made only when a message goes into it, so no group is ever empty.
  if (target.group == kNoGroup) target.group = groups.positionOf(destination);
  addToGroup(groups.valueAt(target.group), message);
}

void QuillsortRuleResults::execute(mailhost::LibraryStore& store,
                                   const mailhost::MessageList& batch) {
  // 1. A rule's own sound always silences the application's; otherwise every message must vote.
  if (m_sound || m_soundSuppressionVotes == batch.size()) soundSuppressor().suppress();

  // 2. The closure keeps this object alive until showAlerts has run on the main thread.
  if (!m_alerts.empty()) {
    platform::performOnMainThread([self = shared_from_this()] { self->showAlerts(); }, false);
    for (const auto& alert : m_alerts) {
      reportEffect(platform::ActivityKind::AlertPosted, activityMessagesOf({alert.message}), "");
    }
  }

  // 3, 4.
  if (m_vibrate) {
    doVibrate();
    reportBatchEffect(platform::ActivityKind::Vibrated, "");
  }
  if (m_sound) {
    playSound(*m_sound);
    reportBatchEffect(platform::ActivityKind::SoundPlayed, *m_sound);
  }

  // 5. Each command runs on a background thread of its own, which keeps what it needs.
  for (const auto& entry : m_cmds) {
    QuillsortCommandProcessor::initWithCmd(entry.cmd, entry.message)->run();
    reportEffect(platform::ActivityKind::CommandStarted, activityMessagesOf({entry.message}),
                 entry.cmd);
  }

  // 6. Reminders only matter while the user is away from the application.
  if (!platform::application().isForeground()) {
    for (const auto& [key, results] : m_repeats) {
      for (const auto& result : results) {
        auto reminder = QuillsortRepeatResult::initWithResult(result, key.message);
        platform::performOnMainThread([reminder] { reminder->schedule(); }, false);
        reportEffect(platform::ActivityKind::ReminderScheduled, activityMessagesOf({key.message}),
                     fmt::format("every {} s", result->repeatSeconds()));
      }
    }
  }

  executeMailboxChanges(store);
}

void QuillsortRuleResults::executeMailboxChanges(mailhost::LibraryStore& store) {
  // 7. Flags first, so that a message marked read and then moved arrives read.
  for (const auto& [flags, messages] : m_flagsForMessages) {
    const auto reported = activityMessagesOf(messages);
    try {
      store.setFlagsFromDictionary(flags, messages);
      reportEffect(platform::ActivityKind::FlagsSet, reported, describe(flags));
    } catch (const platform::Exception& failure) {
      logFailure(fmt::format("Unable to set flags {} for messages {} in store {}", describe(flags),
                             describe(messages), store.description()),
                 failure);
      reportEffect(platform::ActivityKind::FlagsSet, reported, describe(flags), &failure);
    }
  }

  // 8, 9. Copies before moves, so that a copy still finds the message where it was.
  executeTransfers(m_copiesForMessages, false);
  executeTransfers(m_movesForMessages, true);
}

void QuillsortRuleResults::executeTransfers(const DestinationGroups& groups, bool deleteOriginals) {
  for (const auto& [destination, messages] : groups) {
    // The destination may have vanished since the results were filled; that is no failure.
    const auto mailbox = mailboxForDestination(destination);
    if (!mailbox) continue;
    const auto kind =
        deleteOriginals ? platform::ActivityKind::Moved : platform::ActivityKind::Copied;
    const auto reported = activityMessagesOf(messages);
    try {
      mailhost::mailLibrary().copyMessages(messages, *mailbox, false, deleteOriginals, false,
                                           nullptr);
      reportEffect(kind, reported, destination.folder);
    } catch (const platform::Exception& failure) {
      reportEffect(kind, reported, destination.folder, &failure);
      // The move line's doubled "messages messages" is the established log text; keep it.
      const auto what = deleteOriginals
                            ? fmt::format("Unable to move messages messages {} to mailbox {}",
                                          describe(messages), mailbox->description())
                            : fmt::format("Unable to copy messages {} to mailbox {}",
                                          describe(messages), mailbox->description());
      logFailure(what, failure);
    }
  }
}
