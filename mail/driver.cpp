#include "mail/driver.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mail/action_performer.h"
#include "mail/activity_report_p.h"
#include "mail/conditions.h"
#include "mail/descriptions.h"
#include "mail/prepared_rules.h"
#include "mail/rule_result.h"
#include "mail/rule_results.h"
#include "mail/sound_suppressor.h"
#include "model/rule_set.h"
#include "platform/exception.h"

namespace {

// Holds the sound suppressor's window open for its lifetime, so it is closed also when the
// replaced store operation raises.
class SuppressorWindow {
 public:
  SuppressorWindow() { soundSuppressor().lock(); }
  ~SuppressorWindow() { soundSuppressor().unlock(); }
  SuppressorWindow(const SuppressorWindow&) = delete;
  SuppressorWindow& operator=(const SuppressorWindow&) = delete;
};

// Whether the message arrived in its account's inbox. A failing lookup is logged and counts as
// no.
bool isInInbox(const mailhost::Message& message) {
  std::shared_ptr<mailhost::MailAccount> account;
  try {
    account = message.account();
    if (!account) return false;
    const auto inbox = account->primaryMailboxUid();
    const auto mailbox = message.mailbox();
    return inbox && mailbox && mailbox->isEqual(*inbox);
  } catch (const platform::Exception& failure) {
    logFailure(fmt::format("Unable to get inbox for account {}; skipping rules", describe(account)),
               failure);
    return false;
  }
}

// The merge memos of one run, one per rule. A run on a thread takes the thread's kept list, so
// that a run allocates none; a run inside another on the same thread has its own.
class MergeMemos {
 public:
  explicit MergeMemos(std::size_t count) {
    Kept& kept = keptOnThisThread();
    if (!kept.inUse) {
      kept.inUse = true;
      m_kept = &kept;
      m_memos = &kept.memos;
    }
    m_memos->resize(count);
  }
  ~MergeMemos() {
    // Lets go of the mailboxes the memos hold; the list keeps its room.
    m_memos->clear();
    if (m_kept) m_kept->inUse = false;
  }
  MergeMemos(const MergeMemos&) = delete;
  MergeMemos& operator=(const MergeMemos&) = delete;

  QuillsortRuleResults::MergeMemo& operator[](std::size_t index) { return (*m_memos)[index]; }

 private:
  struct Kept {
    bool inUse = false;
    std::vector<QuillsortRuleResults::MergeMemo> memos;
  };
  static Kept& keptOnThisThread() {
    thread_local Kept kept;
    return kept;
  }

  Kept* m_kept = nullptr;
  std::vector<QuillsortRuleResults::MergeMemo> m_own;
  std::vector<QuillsortRuleResults::MergeMemo>* m_memos = &m_own;
};

}  // namespace

std::shared_ptr<const Quillsort> QuillsortDriverState::currentRules() {
  return withRuleSetLock([](Guarded& guarded) { return guarded.currentRules; });
}

void QuillsortDriverState::setCurrentRules(std::shared_ptr<const Quillsort> rules) {
  // The old rule set and what was prepared for it are released outside the lock.
  std::shared_ptr<const QuillsortPreparedRules> prepared;
  auto previous = withRuleSetLock([&](Guarded& guarded) {
    prepared = std::move(guarded.preparedRules);
    return std::exchange(guarded.currentRules, std::move(rules));
  });
}

std::shared_ptr<const QuillsortPreparedRules> QuillsortDriverState::preparedRules(
    const std::shared_ptr<const Quillsort>& rules) {
  // A prepared form of rules replaced since is let go of, outside the lock.
  std::shared_ptr<const QuillsortPreparedRules> stale;
  auto kept =
      withRuleSetLock([&](Guarded& guarded) -> std::shared_ptr<const QuillsortPreparedRules> {
        auto& prepared = guarded.preparedRules;
        if (prepared && &prepared->ruleSet() != guarded.currentRules.get())
          stale = std::move(prepared);
        return prepared && guarded.currentRules == rules ? prepared : nullptr;
      });
  if (kept) return kept;
  auto made = QuillsortPreparedRules::prepare(rules);
  withRuleSetLock([&](Guarded& guarded) {
    if (guarded.currentRules == rules && !guarded.preparedRules) guarded.preparedRules = made;
  });
  return made;
}

void QuillsortDriverState::setStoreFieldsForMessage(StoreFieldsHook hook) {
  m_storeFieldsForMessage = std::move(hook);
}

void QuillsortDriverState::storeFieldsForMessage(const mailhost::MessagePtr& message) const {
  if (m_storeFieldsForMessage) m_storeFieldsForMessage(message);
}

QuillsortDriverState& driverState() {
  static QuillsortDriverState state;
  return state;
}

void messagesWereAdded(mailhost::LibraryStore& store, const mailhost::Batch& batch,
                       bool incrementalLoading, const MessagesWereAddedImplementation& replaced) {
  SuppressorWindow window;
  replaced(store, batch, incrementalLoading);
  processNewMessages(store, batch);
}

void messagesWereAdded(mailhost::LibraryStore& store, const mailhost::Batch& batch,
                       bool incrementalLoading,
                       std::optional<platform::Clock::TimePoint> earliestReceivedDate,
                       const MessagesWereAddedSinceImplementation& replaced) {
  SuppressorWindow window;
  replaced(store, batch, incrementalLoading, earliestReceivedDate);
  processNewMessages(store, batch);
}

void processNewMessages(mailhost::LibraryStore& store, const mailhost::Batch& batch) {
  // A report without a list has nothing to process.
  if (!batch) return;
  std::shared_ptr<const Quillsort> rules;
  try {
    const bool take = driverState().withRuleSetLock([&](QuillsortDriverState::Guarded& guarded) {
      // The same list object reported again right after it was taken is not run twice.
      if (guarded.lastBatch == batch) return false;
      guarded.lastBatch.reset();
      if (!guarded.currentRules || !guarded.currentRules->enabled()) return false;
      guarded.lastBatch = batch;
      rules = guarded.currentRules;
      return true;
    });
    if (!take) return;
    const auto prepared = driverState().preparedRules(rules);
    const auto results = resultsForMessages(*prepared, *batch, false, true);
    results->execute(store, *batch);
  } catch (const platform::Exception& failure) {
    logFailure(fmt::format("Unable to process rules {}", describe(rules.get())), failure);
  }
}

std::shared_ptr<QuillsortRuleResults> resultsForMessages(const Quillsort& ruleSet,
                                                         const mailhost::MessageList& messages,
                                                         bool forDisplay, bool storeFields) {
  auto& state = driverState();
  auto loaded = state.withRuleSetLock([&ruleSet](QuillsortDriverState::Guarded& guarded) {
    return guarded.currentRules.get() == &ruleSet ? guarded.currentRules : nullptr;
  });
  if (loaded)
    return resultsForMessages(*state.preparedRules(loaded), messages, forDisplay, storeFields);
  return resultsForMessages(QuillsortPreparedRules(ruleSet), messages, forDisplay, storeFields);
}

std::shared_ptr<QuillsortRuleResults> resultsForMessages(const QuillsortPreparedRules& rules,
                                                         const mailhost::MessageList& messages,
                                                         bool forDisplay, bool storeFields) {
  auto results = QuillsortRuleResults::create();
  mailhost::MessagePtr lastProcessed;
  // `messages` and the rules stay alive and unchanged for the whole run, as the cache requires.
  QuillsortConditionCache cache(rules.conditions());
  QuillsortActionPerformer::RunCache actionCache;
  const auto& prepared = rules.rules();
  // What merging each rule's shared result found, reused at the rule's later matches.
  MergeMemos memos(prepared.size());
  for (const auto& message : messages) {
    // A list from the host may hold gaps; there is nothing to evaluate there.
    if (!message) continue;
    if (!forDisplay && !isInInbox(*message)) continue;
    cache.startMessage(*message);
    for (std::size_t index = 0; index < prepared.size(); ++index) {
      const auto& rule = prepared[index];
      try {
        if (!rule.enabled) continue;
        if (!ruleMatchesMessage(rules.conditions(), index, *message, forDisplay, cache)) continue;
        if (!forDisplay) reportRuleMatched(*rule.rule, message);
        if (rule.result) {
          results->addResult(rule.result, message, memos[index]);
          if (rule.result->stop()) break;
          continue;
        }
        auto result = std::make_shared<QuillsortRuleResult>();
        QuillsortActionPerformer::applyActions(*rule.rule, message, *result, actionCache);
        results->addResult(result, message);
        if (result->stop()) break;
      } catch (const platform::Exception& failure) {
        logFailure(fmt::format("Unable to process rule {} for message {}", describe(*rule.rule),
                               describe(message)),
                   failure);
      }
    }
    lastProcessed = message;
  }
  if (storeFields && lastProcessed) driverState().storeFieldsForMessage(lastProcessed);
  return results;
}
