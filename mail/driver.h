#pragma once

// The rule-processing driver: takes each batch of added messages that a library store reports,
// runs the enabled rules of the loaded rule set over the batch's inbox messages, merges what the
// matching rules ask for (QuillsortRuleResults) and carries it out once for the batch.
//
// Threads: the hook bodies and processNewMessages run on the thread on which the library reports
// the batch, never on the main thread (location conditions wait for it). resultsForMessages also
// runs on the drawing thread of the mailbox-list highlighting, in display mode.
//
// Process-wide state sits in QuillsortDriverState behind the rule-set lock, which is held only
// for short reads and replacements, never while rules run: a run takes its own reference to the
// rule set under the lock, so a reload during the run does not touch the rules it uses.
//
// Failures (platform::Exception only; anything else passes to the caller) are caught per item and
// logged in one line each: an action ("Unable to apply action ..."), a rule on a message
// ("Unable to process rule %@ for message %@"), the inbox test of a message ("Unable to get inbox
// for account %@; skipping rules"), a flag, copy or move call (QuillsortRuleResults), and anything
// else of a run ("Unable to process rules %@"), which abandons the rest of the batch.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mail/host/mail_library.h"
#include "platform/clock.h"

class Quillsort;
class QuillsortPreparedRules;
class QuillsortRuleResults;

class QuillsortDriverState final {
 public:
  // What the rule-set lock guards for the driver. The integration keeps its relevant-message
  // fields beside it under the same lock (ruleSetLock()).
  struct Guarded {
    // The loaded rules, replaced as a whole by a reload; null before the first load.
    std::shared_ptr<const Quillsort> currentRules;
    // The batch most recently taken for processing, compared by identity.
    mailhost::Batch lastBatch;
    // The prepared form of currentRules, made at its first use by a run or a highlight. It
    // counts only while its ruleSet() is that very object: setCurrentRules drops it, and one
    // left behind by assigning currentRules directly is never used and is dropped at the next
    // preparedRules.
    std::shared_ptr<const QuillsortPreparedRules> preparedRules;
  };

  // Records the fields of the message the rules last went through (or nothing) for the settings
  // side. Installed by the integration; does nothing until then.
  using StoreFieldsHook = std::function<void(const mailhost::MessagePtr& message)>;

  QuillsortDriverState() = default;
  QuillsortDriverState(const QuillsortDriverState&) = delete;
  QuillsortDriverState& operator=(const QuillsortDriverState&) = delete;

  // The rule-set lock, for state of other parts that it also guards. Hold it only briefly, and
  // do not call the members below while holding it.
  [[nodiscard]] std::mutex& ruleSetLock() { return m_ruleSetLock; }

  // Runs `work(guarded)` with the rule-set lock held and returns its answer.
  template <typename Work>
  decltype(auto) withRuleSetLock(Work&& work) {
    std::lock_guard lock(m_ruleSetLock);
    return std::forward<Work>(work)(m_guarded);
  }

  // Shorthands taking the lock.
  [[nodiscard]] std::shared_ptr<const Quillsort> currentRules();
  void setCurrentRules(std::shared_ptr<const Quillsort> rules);

  // The prepared form of `rules`, which a run took as currentRules: the one kept for it while it
  // is still the current rule set, otherwise one made now outside the lock (and kept when `rules`
  // is still current). Any thread.
  [[nodiscard]] std::shared_ptr<const QuillsortPreparedRules> preparedRules(
      const std::shared_ptr<const Quillsort>& rules);

  // Any thread; not while a batch is being processed.
  void setStoreFieldsForMessage(StoreFieldsHook hook);
  void storeFieldsForMessage(const mailhost::MessagePtr& message) const;

 private:
  std::mutex m_ruleSetLock;
  Guarded m_guarded;  // Guarded by m_ruleSetLock.
  StoreFieldsHook m_storeFieldsForMessage;
};

// The process-wide driver state.
[[nodiscard]] QuillsortDriverState& driverState();

// The store operation as it was before it was replaced, called with the arguments unchanged.
using MessagesWereAddedImplementation = std::function<void(
    mailhost::LibraryStore& store, const mailhost::Batch& batch, bool incrementalLoading)>;
using MessagesWereAddedSinceImplementation = std::function<void(
    mailhost::LibraryStore& store, const mailhost::Batch& batch, bool incrementalLoading,
    std::optional<platform::Clock::TimePoint> earliestReceivedDate)>;

// The bodies of the replaced store operations messagesWereAdded:forIncrementalLoading: and
// messagesWereAdded:forIncrementalLoading:earliestReceivedDate:. Each holds the sound
// suppressor's window open around calling `replaced` and processing the batch. When `replaced`
// raises, the batch is not processed and the failure passes on to the caller (after the window
// is closed). The flag and the date are only passed on: every message of the batch is a
// candidate.
void messagesWereAdded(mailhost::LibraryStore& store, const mailhost::Batch& batch,
                       bool incrementalLoading, const MessagesWereAddedImplementation& replaced);
void messagesWereAdded(mailhost::LibraryStore& store, const mailhost::Batch& batch,
                       bool incrementalLoading,
                       std::optional<platform::Clock::TimePoint> earliestReceivedDate,
                       const MessagesWereAddedSinceImplementation& replaced);

// Processes a batch reported by `store`, unless it is the batch taken last or the rules are off
// or not loaded (which forgets the last batch). Never raises platform::Exception.
void processNewMessages(mailhost::LibraryStore& store, const mailhost::Batch& batch);

// Runs the enabled rules over `messages` in order and returns the merged results. Without
// `forDisplay` only messages in their account's inbox are evaluated; with it every message is,
// and location conditions are skipped. With `storeFields` the last message evaluated is handed
// to the state's storeFieldsForMessage. Raises only what storeFieldsForMessage raises.
// When `ruleSet` is the loaded rule set, its kept prepared form is used; any other rule set is
// prepared for this call.
[[nodiscard]] std::shared_ptr<QuillsortRuleResults> resultsForMessages(
    const Quillsort& ruleSet, const mailhost::MessageList& messages, bool forDisplay,
    bool storeFields);
// The same, on a prepared rule set.
[[nodiscard]] std::shared_ptr<QuillsortRuleResults> resultsForMessages(
    const QuillsortPreparedRules& rules, const mailhost::MessageList& messages, bool forDisplay,
    bool storeFields);
