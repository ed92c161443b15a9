#pragma once

// The merged results of one batch: every per-rule result of the batch added message by message
// (addResult), then carried out once (execute) as one set of effects: the new-mail sound vote,
// notification alerts, one vibration, one sound, commands, repeating reminders, and one library
// call per distinct flag dictionary and per copy or move destination.
//
// Groups are kept in the order their keys first appeared (the batch's order), and each group's
// messages in the order they were added; nothing is de-duplicated.
//
// Lifetime and threads: always held by shared_ptr (create()), since execute hands the object to
// the main thread for showAlerts and that keeps it alive until it has run. Filled and executed on
// one thread (the batch thread); showAlerts then only reads the alerts on the main thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mail/host/mail_library.h"
#include "mail/insertion_ordered_map.h"
#include "mail/rule_result.h"

class QuillsortRuleResults final : public std::enable_shared_from_this<QuillsortRuleResults> {
 public:
  struct AlertEntry {
    mailhost::MessagePtr message;
    bool displaySender = false;
    bool displaySubject = false;
  };
  struct CommandEntry {
    std::string cmd;
    mailhost::MessagePtr message;
  };

  using FlagGroups = InsertionOrderedMap<mailhost::FlagDictionary, mailhost::MessageList>;
  using DestinationGroups = InsertionOrderedMap<QuillsortDestination, mailhost::MessageList>;
  using RepeatGroups = InsertionOrderedMap<
      mailhost::MessageKey, std::vector<std::shared_ptr<const QuillsortRuleResult>>,
      std::unordered_map<mailhost::MessageKey, std::size_t, mailhost::MessageKeyHash>>;

  // Every field at its initial value: no groups, no votes, no sound or colour.
  [[nodiscard]] static std::shared_ptr<QuillsortRuleResults> create();

  QuillsortRuleResults(const QuillsortRuleResults&) = delete;
  QuillsortRuleResults& operator=(const QuillsortRuleResults&) = delete;

  // Where one destination of a merged per-rule result goes, found at its first use.
  struct DestinationTarget {
    bool resolved = false;
    std::shared_ptr<mailhost::MailboxUid> mailbox;  // Null when the destination names none.
    std::size_t group = kNoGroup;
  };
  // What merging one per-rule result found (its groups, its destinations' mailboxes), for merging
  // the same result again, since one result may stand for all matches of a rule. Used with one
  // unchanged result and one results object only.
  struct MergeMemo {
    std::size_t flagsGroup = kNoGroup;
    std::vector<DestinationTarget> copies;
    DestinationTarget move;
  };
  static constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);

  // Merges `result`, obtained for `message`. Copies and moves into a mailbox that cannot be found,
  // or into the message's own mailbox, are left out. Each destination's mailbox is looked up once
  // for the object's filling (a lookup that raises is tried again at the next use), since the
  // results of one run are filled in one go. May raise what the library raises.
  void addResult(const std::shared_ptr<const QuillsortRuleResult>& result,
                 const mailhost::MessagePtr& message);
  // The same, reusing and filling `memo`, which has served only this result and this object.
  void addResult(const std::shared_ptr<const QuillsortRuleResult>& result,
                 const mailhost::MessagePtr& message, MergeMemo& memo);

  // Carries the batch's effects out, in order: sound vote, alerts (posted to the main thread),
  // vibration, sound, commands, reminders (only while the application is not in the
  // foreground), flags on `store`, copies, moves. `batch` is the full list as the store reported
  // it; its count is what the sound vote compares with. A failing flag, copy or move call is
  // logged and the next group follows; any other failure raises out of execute and ends it.
  void execute(mailhost::LibraryStore& store, const mailhost::MessageList& batch);

  // Carries out only the changes to mailboxes, steps 7 to 9 of execute: flags on `store`, then
  // copies, then moves, each failing call logged. For tools that re-file messages already
  // delivered, where sounds, alerts, commands and reminders do not belong.
  void executeMailboxChanges(mailhost::LibraryStore& store);

  // Main thread: builds and presents the notification for alerts(). Defined with the alerter.
  void showAlerts();

  // The mailbox a destination names, or null.
  [[nodiscard]] static std::shared_ptr<mailhost::MailboxUid> mailboxForDestination(
      const QuillsortDestination& destination);

  [[nodiscard]] const FlagGroups& flagsForMessages() const { return m_flagsForMessages; }
  [[nodiscard]] const DestinationGroups& copiesForMessages() const { return m_copiesForMessages; }
  [[nodiscard]] const DestinationGroups& movesForMessages() const { return m_movesForMessages; }
  [[nodiscard]] const std::vector<AlertEntry>& alerts() const { return m_alerts; }
  [[nodiscard]] std::uint32_t soundSuppressionVotes() const { return m_soundSuppressionVotes; }
  [[nodiscard]] const std::optional<std::string>& sound() const { return m_sound; }
  [[nodiscard]] const std::optional<std::string>& colour() const { return m_colour; }
  [[nodiscard]] bool vibrate() const { return m_vibrate; }
  [[nodiscard]] const RepeatGroups& repeats() const { return m_repeats; }
  [[nodiscard]] const std::vector<CommandEntry>& cmds() const { return m_cmds; }

  void setSound(std::optional<std::string> value) { m_sound = std::move(value); }
  void setColour(std::optional<std::string> value) { m_colour = std::move(value); }

 private:
  QuillsortRuleResults() = default;

  void addDestination(DestinationGroups& groups, const QuillsortDestination& destination,
                      DestinationTarget& target, const mailhost::MessagePtr& message);
  const std::shared_ptr<mailhost::MailboxUid>& destinationMailbox(
      const QuillsortDestination& destination);
  void executeTransfers(const DestinationGroups& groups, bool deleteOriginals);

  FlagGroups m_flagsForMessages;
  DestinationGroups m_copiesForMessages;
  DestinationGroups m_movesForMessages;
  std::vector<AlertEntry> m_alerts;
  std::uint32_t m_soundSuppressionVotes = 0;
  std::optional<std::string> m_sound;
  std::optional<std::string> m_colour;
  bool m_vibrate = false;
  RepeatGroups m_repeats;
  std::vector<CommandEntry> m_cmds;
  // The mailbox each destination names (null for none), found at the destination's first use.
  std::map<QuillsortDestination, std::shared_ptr<mailhost::MailboxUid>> m_destinationMailboxes;
};
