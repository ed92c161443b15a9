/*
 * Simulates a mail library in memory. Handles to messages, mailboxes, accounts and stores hold
 * only a shared core and an index into one of its vectors, so all handles to one record see the
 * same state and stay usable after the library object is gone. A simulated operation locks the
 * core, goes through enter(), which counts it, may log it and may raise an injected failure, and
 * only then reads or changes records. Records are never erased, only marked, because an erased one
 * would shift the indices that handles keep. Set-up and inspection methods skip enter(), so they
 * leave counts and failures alone.
 */
#include "testing/fake_mail_library.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/exception.h"

namespace testing_support {
namespace detail {

// Says what kind of object an index belongs to when a failure is keyed. Library always goes with
// index 0.
enum class Scope { Library, Account, Mailbox, Message, Store };

struct AccountRecord {
  std::string url;
  std::optional<std::string> displayName;
  bool active = true;
  std::vector<std::string> dataclasses;
  // Index into the core's mailboxes. Removing that mailbox does not reset it, so
  // primaryMailboxUid() and inbox() also test `removed`.
  std::optional<std::size_t> inbox = std::nullopt;
  // Core indices in the order of adding. Removed mailboxes stay listed, so each reader has to
  // filter them.
  std::vector<std::size_t> mailboxes = {};
};

struct MailboxRecord {
  std::string url;
  std::optional<std::string> displayName;
  std::size_t account = 0;
  bool outgoing = false;
  // Set in place of erasing, because messages, accounts and handles refer to mailboxes by index.
  // The URL of a removed mailbox becomes free for a new one.
  bool removed = false;
};

struct MessageRecord {
  std::uint32_t libraryID = 0;
  std::size_t account = 0;
  std::size_t mailbox = 0;
  std::optional<std::string> subject;
  // False makes senders() raise; sender() still answers from the same list.
  bool answersSenders = true;
  std::vector<std::string> senders;
  std::optional<std::string> senderAddressComment;
  // Holds a list for a message that answers senders and one joined text for a message that does
  // not; addMessage() chooses.
  mailhost::AddressField to;
  mailhost::AddressField cc;
  std::vector<std::pair<std::string, std::string>> headers;
  // Makes headers() return null, which differs from a message with no headers: that one gives an
  // object that finds nothing.
  bool headersUnavailable = false;
  std::optional<std::string> messageID;
  std::uint32_t flags = 0;
  // Kept in step with kDeletedFlag in `flags`: code that changes one must change the other. A
  // deleted message keeps its record and its library ID.
  bool deleted = false;
  // Where it arrived in its mailbox; orders messagesIn.
  std::uint64_t arrival = 0;
};

struct FailureState {
  Failure failure;
  // Calls matched since the failure was injected, not since the library was made.
  unsigned calls = 0;
};

struct CallLine {
  std::string line;
  // True for operations that alter messages; changes() returns only these lines.
  bool change = false;
};

// The state behind one library and all its handles. Every member is guarded by `mutex`; the
// helpers below require it to be held.
class FakeLibraryCore {
 public:
  explicit FakeLibraryCore(Generation generation) : generation(generation) {}

  // Not recursive: code that holds it must not call a locking method on a handle of the same core,
  // or it deadlocks. Handle constructors do not lock, so handles can be made while it is held.
  mutable std::mutex mutex;
  // Constant after construction, so it may be read without the mutex.
  const Generation generation;
  // This vector and the next three only grow. An index stays valid for good, but a reference into
  // one can dangle after the next push_back.
  std::vector<AccountRecord> accounts;
  std::vector<MailboxRecord> mailboxes;
  std::vector<MessageRecord> messages;
  std::vector<std::string> stores;
  // Taken and advanced when a message is added, copied, or moved to a different mailbox.
  std::uint64_t nextArrival = 1;
  std::vector<CallLine> calls;
  // The transparent comparator lets callCount() look up a string_view without building a string.
  std::map<std::string, std::size_t, std::less<>> counts;
  // Keyed by scope, index and operation name, so each object has at most one failure per
  // operation.
  std::map<std::tuple<Scope, std::size_t, std::string>, FailureState> failures;

  // Counts a call of `operation` on object (`scope`, `index`), records `line` when given, and
  // raises when an injected failure is due.
  void enter(Scope scope, std::size_t index, std::string_view operation, std::string line = {},
             bool change = false) {
    // Logging and counting come before the failure check, so a call that raises still appears in
    // calls() and callCount().
    if (!line.empty()) calls.push_back({std::move(line), change});
    ++counts[std::string(operation)];
    std::optional<Failure> due;
    // Advances the counter of one matching failure and notes it when due. With nth = 2 the first
    // matching call passes, the second raises and the third passes again; with nth = 0 each
    // matching call raises.
    auto check = [&](Scope onScope, std::size_t onIndex) {
      auto found = failures.find({onScope, onIndex, std::string(operation)});
      if (found == failures.end()) return;
      FailureState& state = found->second;
      ++state.calls;
      // The `!due` test keeps the first failure found, but the counter above has already advanced,
      // so a second entry does not lose count.
      if (!due && (state.failure.nth == 0 || state.calls == state.failure.nth)) {
        due = state.failure;
      }
    };
    // A library-wide entry matches the operation on any object: "subject" with nth = 2 hits the
    // second subject() call over all messages, while an entry on one message counts only that
    // message's calls. It is checked first, so it wins when both are due.
    check(Scope::Library, 0);
    // Without this test a library call would advance the same entry twice.
    if (scope != Scope::Library) check(scope, index);
    if (due) throw platform::Exception(due->name, due->reason);
  }

  void addFailure(Scope scope, std::size_t index, std::string operation, Failure failure) {
    // Replaces an earlier failure for the same key and restarts its count. The name is not
    // checked: one that no enter() call passes simply never fires.
    failures[{scope, index, std::move(operation)}] = FailureState{std::move(failure), 0};
  }

  [[nodiscard]] std::string describeMessage(std::size_t index) const {
    const MessageRecord& message = messages[index];
    if (message.subject)
      return fmt::format("<message {} \"{}\">", message.libraryID, *message.subject);
    return fmt::format("<message {}>", message.libraryID);
  }

  [[nodiscard]] std::optional<std::size_t> findMailbox(std::string_view url) const {
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
      // Skipping removed mailboxes is what lets addMailbox() reuse their URLs.
      if (!mailboxes[i].removed && mailboxes[i].url == url) return i;
    }
    return std::nullopt;
  }

  [[nodiscard]] std::optional<std::size_t> findAccount(std::string_view url) const {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (accounts[i].url == url) return i;
    }
    return std::nullopt;
  }

  // Deleted messages count too, since their records remain and messageWithLibraryID() still finds
  // them.
  [[nodiscard]] bool idInUse(std::uint32_t id) const {
    return std::any_of(messages.begin(), messages.end(),
                       [id](const MessageRecord& message) { return message.libraryID == id; });
  }

  // One above the highest ID, not the first gap: IDs 3 and 7 give 8, and an empty library gives 1.
  [[nodiscard]] std::uint32_t nextLibraryID() const {
    std::uint32_t highest = 0;
    for (const MessageRecord& message : messages) highest = std::max(highest, message.libraryID);
    return highest + 1;
  }
};

}  // namespace detail

namespace {

using detail::FakeLibraryCore;
using detail::Scope;

// Used for operations a generation does not answer, and also for foreign handles and removed
// mailboxes. Only the reason text tells these cases apart.
constexpr std::string_view kUnrecognised = "NSInvalidArgumentException";

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string result;
  for (const std::string& text : texts) {
    if (!result.empty()) result += separator;
    result += text;
  }
  return result;
}

// The display part of an address text: "Ann" of "Ann <ann@x.org>" or "\"Ann\" <ann@x.org>".
std::string displayPart(const std::string& address) {
  // Searching from the end finds the bracket that opens the address even when the quoted name
  // contains a '<' itself.
  auto open = address.rfind('<');
  // A bare address has no separate display part, so the whole text stands for it.
  if (open == std::string::npos) return address;
  std::string name = address.substr(0, open);
  auto notBlank = [](unsigned char c) { return c != ' ' && c != '\t'; };
  name.erase(name.begin(), std::find_if(name.begin(), name.end(), notBlank));
  // base() of the reverse iterator points just past the last character that is not blank. A name
  // of blanks only is already empty here, so this erases nothing, and a text that starts with '<'
  // gives an empty name.
  name.erase(std::find_if(name.rbegin(), name.rend(), notBlank).base(), name.end());
  // The length test keeps a lone quote from being taken as both the opening and the closing one.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  return name;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // The form of std::equal with both ends returns false for different lengths instead of reading
  // past the shorter text.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    // Folds only A to Z, so the result does not depend on the C locale, which LocaleEnvGuard can
    // change.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return lower(x) == lower(y);
  });
}

// Keeps the message's index, not a copy of its headers, so each lookup reads the core's record.
class FakeMessageHeaders final : public mailhost::MessageHeaders {
 public:
  FakeMessageHeaders(std::shared_ptr<FakeLibraryCore> core, std::size_t index)
      : m_core(std::move(core)), m_index(index) {}

  [[nodiscard]] std::optional<std::vector<std::string>> headersForKey(
      std::string_view key) const override {
    std::lock_guard lock(m_core->mutex);
    // Counted under the message's scope, so a failure set through
    // FakeMessage::failOn("headersForKey") reaches this object too.
    m_core->enter(Scope::Message, m_index, "headersForKey");
    std::vector<std::string> values;
    for (const auto& [name, value] : m_core->messages[m_index].headers) {
      if (equalIgnoringCase(name, key)) values.push_back(value);
    }
    // Nullopt means no such header. A header that is present but empty gives a list holding one
    // empty string, and repeated headers keep their stored order.
    if (values.empty()) return std::nullopt;
    return values;
  }

 private:
  std::shared_ptr<FakeLibraryCore> m_core;
  std::size_t m_index;
};

}  // namespace

// Moves the messages into a shared list that its holders cannot change.
mailhost::Batch batchOf(std::vector<mailhost::MessagePtr> messages) {
  return std::make_shared<const mailhost::MessageList>(std::move(messages));
}

// ---------------------------------------------------------------------------------------------
// FakeMessage

FakeMessage::FakeMessage(std::shared_ptr<detail::FakeLibraryCore> core, std::size_t index)
    : m_core(std::move(core)), m_index(index) {}

std::string FakeMessage::description() const {
  std::lock_guard lock(m_core->mutex);
  // Does not go through enter(), so logging a message neither adds to the counts nor trips an
  // injected failure.
  return m_core->describeMessage(m_index);
}

std::shared_ptr<mailhost::MailboxUid> FakeMessage::mailbox() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "mailbox");
  // Each call makes a new handle. Two results for one mailbox are different pointers, so compare
  // them with isEqual().
  return std::make_shared<FakeMailboxUid>(m_core, m_core->messages[m_index].mailbox);
}

std::shared_ptr<mailhost::MailAccount> FakeMessage::account() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "account");
  return std::make_shared<FakeMailAccount>(m_core, m_core->messages[m_index].account);
}

std::optional<std::string> FakeMessage::subject() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "subject");
  return m_core->messages[m_index].subject;
}

std::optional<std::string> FakeMessage::senderAddressComment() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "senderAddressComment");
  return m_core->messages[m_index].senderAddressComment;
}

std::optional<std::string> FakeMessage::messageID() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "messageID");
  return m_core->messages[m_index].messageID;
}

// Asking is not counted and cannot be made to fail; only senders() itself is.
bool FakeMessage::answersSenders() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->messages[m_index].answersSenders;
}

std::vector<std::string> FakeMessage::senders() const {
  std::lock_guard lock(m_core->mutex);
  // Entered before the generation test, so an unanswered call is counted as well, and an injected
  // failure takes precedence over the exception below.
  m_core->enter(Scope::Message, m_index, "senders");
  const detail::MessageRecord& message = m_core->messages[m_index];
  if (!message.answersSenders) {
    throw platform::Exception(std::string(kUnrecognised),
                              "Message does not answer senders on this library generation");
  }
  return message.senders;
}

// Answers for both kinds of message, so it is the way to a sender when answersSenders() is false.
// Gives the first of the stored senders, or nullopt when there are none.
std::optional<std::string> FakeMessage::sender() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "sender");
  const detail::MessageRecord& message = m_core->messages[m_index];
  if (message.senders.empty()) return std::nullopt;
  return message.senders.front();
}

mailhost::AddressField FakeMessage::to() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "to");
  return m_core->messages[m_index].to;
}

mailhost::AddressField FakeMessage::cc() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "cc");
  return m_core->messages[m_index].cc;
}

std::shared_ptr<const mailhost::MessageHeaders> FakeMessage::headers() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "headers");
  if (m_core->messages[m_index].headersUnavailable) return nullptr;
  return std::make_shared<FakeMessageHeaders>(m_core, m_index);
}

std::uint32_t FakeMessage::messageFlags() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "messageFlags");
  return m_core->messages[m_index].flags;
}

std::uint32_t FakeMessage::libraryID() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Message, m_index, "libraryID");
  return m_core->messages[m_index].libraryID;
}

// Compares identity, not content: handles to one record are equal, while a copy made by
// copyMessages() differs from its original. It reads only the handles' own fields and so needs no
// lock.
bool FakeMessage::isEqual(const mailhost::Message& other) const {
  const auto* fake = dynamic_cast<const FakeMessage*>(&other);
  return fake && fake->m_core == m_core && fake->m_index == m_index;
}

// Uses id() because libraryID() would count a call and could raise. Equal handles share a record,
// whose ID does not change, so their hashes agree.
std::size_t FakeMessage::hash() const { return id(); }

// The failure belongs to the record, so it also affects other handles to the same message.
void FakeMessage::failOn(std::string operation, Failure failure) {
  std::lock_guard lock(m_core->mutex);
  m_core->addFailure(Scope::Message, m_index, std::move(operation), std::move(failure));
}

// Reads the same value as libraryID() but leaves no trace in the counts, so a test can inspect a
// message without disturbing what it measures. The same goes for the three methods below.
std::uint32_t FakeMessage::id() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->messages[m_index].libraryID;
}

std::uint32_t FakeMessage::flagWord() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->messages[m_index].flags;
}

bool FakeMessage::isDeleted() const {
  std::lock_guard lock(m_core->mutex);
  return m_core->messages[m_index].deleted;
}

std::string FakeMessage::mailboxURLString() const {
  std::lock_guard lock(m_core->mutex);
  // Still gives the URL after the mailbox has been removed, since messages keep its index.
  return m_core->mailboxes[m_core->messages[m_index].mailbox].url;
}

// ---------------------------------------------------------------------------------------------
// FakeMailboxUid

FakeMailboxUid::FakeMailboxUid(std::shared_ptr<detail::FakeLibraryCore> core, std::size_t index)
    : m_core(std::move(core)), m_index(index) {}

std::string FakeMailboxUid::description() const {
  std::lock_guard lock(m_core->mutex);
  return fmt::format("<mailbox {}>", m_core->mailboxes[m_index].url);
}

std::string FakeMailboxUid::URLString() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Mailbox, m_index, "URLString");
  // A handle to a removed mailbox goes on answering from its record; only lookups and
  // copyMessages() treat the mailbox as gone.
  return m_core->mailboxes[m_index].url;
}

std::optional<std::string> FakeMailboxUid::displayNameUsingSpecialNames() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Mailbox, m_index, "displayNameUsingSpecialNames");
  return m_core->mailboxes[m_index].displayName;
}

std::shared_ptr<mailhost::MailAccount> FakeMailboxUid::account() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Mailbox, m_index, "account");
  return std::make_shared<FakeMailAccount>(m_core, m_core->mailboxes[m_index].account);
}

bool FakeMailboxUid::isOutgoingMailboxUid() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Mailbox, m_index, "isOutgoingMailboxUid");
  return m_core->mailboxes[m_index].outgoing;
}

// A mailbox added again under a removed one's URL has a new index, so it is not equal to the old
// handle.
bool FakeMailboxUid::isEqual(const mailhost::MailboxUid& other) const {
  const auto* fake = dynamic_cast<const FakeMailboxUid*>(&other);
  return fake && fake->m_core == m_core && fake->m_index == m_index;
}

void FakeMailboxUid::failOn(std::string operation, Failure failure) {
  std::lock_guard lock(m_core->mutex);
  m_core->addFailure(Scope::Mailbox, m_index, std::move(operation), std::move(failure));
}

// ---------------------------------------------------------------------------------------------
// FakeMailAccount

FakeMailAccount::FakeMailAccount(std::shared_ptr<detail::FakeLibraryCore> core, std::size_t index)
    : m_core(std::move(core)), m_index(index) {}

std::string FakeMailAccount::description() const {
  std::lock_guard lock(m_core->mutex);
  return fmt::format("<account {}>", m_core->accounts[m_index].url);
}

std::string FakeMailAccount::URLString() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Account, m_index, "URLString");
  return m_core->accounts[m_index].url;
}

std::optional<std::string> FakeMailAccount::displayName() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Account, m_index, "displayName");
  return m_core->accounts[m_index].displayName;
}

bool FakeMailAccount::isActive() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Account, m_index, "isActive");
  return m_core->accounts[m_index].active;
}

bool FakeMailAccount::isEnabledForDataclass(std::string_view dataclass) const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Account, m_index, "isEnabledForDataclass");
  const auto& dataclasses = m_core->accounts[m_index].dataclasses;
  // Exact, case-sensitive match; an account with no dataclasses is enabled for none.
  return std::find(dataclasses.begin(), dataclasses.end(), dataclass) != dataclasses.end();
}

std::shared_ptr<mailhost::MailboxUid> FakeMailAccount::primaryMailboxUid() const {
  std::lock_guard lock(m_core->mutex);
  const detail::AccountRecord& account = m_core->accounts[m_index];
  // Logged as well as counted, so a test can see which account was asked and in what order. The
  // `account` reference stays valid, as enter() does not touch the accounts.
  m_core->enter(Scope::Account, m_index, "primaryMailboxUid", "primaryMailboxUid " + account.url);
  if (!account.inbox || m_core->mailboxes[*account.inbox].removed) return nullptr;
  return std::make_shared<FakeMailboxUid>(m_core, *account.inbox);
}

std::shared_ptr<mailhost::MailboxUid> FakeMailAccount::mailboxUidForURL(
    std::string_view url) const {
  std::lock_guard lock(m_core->mutex);
  const detail::AccountRecord& account = m_core->accounts[m_index];
  // Logged before the generation test below, so an attempt on an Older library shows up in calls()
  // although it raises.
  m_core->enter(Scope::Account, m_index, "mailboxUidForURL",
                fmt::format("mailboxUidForURL {} {}", account.url, url));
  if (m_core->generation == Generation::Older) {
    throw platform::Exception(std::string(kUnrecognised),
                              "MailAccount instances do not answer mailboxUidForURL:");
  }
  // Looks only among this account's own mailboxes; classMailboxUidForURL() searches those of all
  // accounts.
  for (std::size_t index : account.mailboxes) {
    const detail::MailboxRecord& mailbox = m_core->mailboxes[index];
    if (!mailbox.removed && mailbox.url == url) {
      return std::make_shared<FakeMailboxUid>(m_core, index);
    }
  }
  return nullptr;
}

std::shared_ptr<FakeMailboxUid> FakeMailAccount::addMailbox(std::string url,
                                                            std::optional<std::string> displayName,
                                                            MailboxRole role) {
  std::lock_guard lock(m_core->mutex);
  // A URL must be unique over the whole library, not just this account, because findMailbox()
  // knows no account. The test also has to come before `url` is moved from.
  if (m_core->findMailbox(url)) throw std::invalid_argument("mailbox URL in use: " + url);
  // The size before the push_back is the index the new record will get.
  std::size_t index = m_core->mailboxes.size();
  m_core->mailboxes.push_back({.url = std::move(url),
                               .displayName = std::move(displayName),
                               .account = m_index,
                               .outgoing = role == MailboxRole::Outgoing});
  m_core->accounts[m_index].mailboxes.push_back(index);
  // A second Inbox takes over the role, and the earlier one stays as an ordinary mailbox.
  if (role == MailboxRole::Inbox) m_core->accounts[m_index].inbox = index;
  return std::make_shared<FakeMailboxUid>(m_core, index);
}

// Marks the mailbox and leaves its messages where they are. A URL this account does not have, even
// if another account has it, changes nothing.
void FakeMailAccount::removeMailbox(std::string_view url) {
  std::lock_guard lock(m_core->mutex);
  for (std::size_t index : m_core->accounts[m_index].mailboxes) {
    if (m_core->mailboxes[index].url == url) m_core->mailboxes[index].removed = true;
  }
}

void FakeMailAccount::setActive(bool active) {
  std::lock_guard lock(m_core->mutex);
  m_core->accounts[m_index].active = active;
}

void FakeMailAccount::failOn(std::string operation, Failure failure) {
  std::lock_guard lock(m_core->mutex);
  m_core->addFailure(Scope::Account, m_index, std::move(operation), std::move(failure));
}

// Gives the same answer as primaryMailboxUid() without a count, a log line or an injected failure.
std::shared_ptr<FakeMailboxUid> FakeMailAccount::inbox() const {
  std::lock_guard lock(m_core->mutex);
  const auto& inbox = m_core->accounts[m_index].inbox;
  if (!inbox || m_core->mailboxes[*inbox].removed) return nullptr;
  return std::make_shared<FakeMailboxUid>(m_core, *inbox);
}

// ---------------------------------------------------------------------------------------------
// FakeLibraryStore

FakeLibraryStore::FakeLibraryStore(std::shared_ptr<detail::FakeLibraryCore> core, std::size_t index)
    : m_core(std::move(core)), m_index(index) {}

std::string FakeLibraryStore::description() const {
  std::lock_guard lock(m_core->mutex);
  return fmt::format("<store {}>", m_core->stores[m_index]);
}

// Works in three steps: describe the whole request, enter it, then apply it. Nothing has changed
// when an injected failure or a foreign message raises.
void FakeLibraryStore::setFlagsFromDictionary(const mailhost::FlagDictionary& flags,
                                              const mailhost::MessageList& messages) {
  std::lock_guard lock(m_core->mutex);
  std::vector<std::string> flagTexts;
  for (const auto& [name, value] : flags)
    flagTexts.push_back(fmt::format("{}={}", name, value ? 1 : 0));
  std::vector<std::string> messageTexts;
  std::vector<std::size_t> indices;
  // Only noted in the loop, so that the logged line can name all the messages before the call is
  // refused.
  bool foreign = false;
  for (const mailhost::MessagePtr& message : messages) {
    const auto* fake = dynamic_cast<const FakeMessage*>(message.get());
    if (fake && fake->m_core == m_core) {
      indices.push_back(fake->m_index);
      // Read from the record, because libraryID() would try to lock the mutex already held here.
      messageTexts.push_back(std::to_string(m_core->messages[fake->m_index].libraryID));
    } else {
      foreign = true;
      // Only null or a message that is not of this core gets here, so description() does not lock
      // this core's mutex.
      messageTexts.push_back(message ? message->description() : "(null)");
    }
  }
  // Doubled braces print as single ones: marking messages 3 and 4 as read gives "setFlags
  // {MessageIsRead=1} for [3,4]".
  std::string line =
      fmt::format("setFlags {{{}}} for [{}]", joined(flagTexts, ", "), joined(messageTexts, ","));
  // Index 0 is the main store from the constructor. Only the other stores are named, which shows
  // when a change went to one of them.
  if (m_index != 0) line += " in " + m_core->stores[m_index];
  m_core->enter(Scope::Store, m_index, "setFlagsFromDictionary", std::move(line), true);
  if (foreign) {
    throw platform::Exception(std::string(kUnrecognised), "message of another library");
  }
  for (std::size_t index : indices) {
    detail::MessageRecord& message = m_core->messages[index];
    for (const auto& [name, value] : flags) {
      // A name not matched below leaves the bit at 0, and both forms of the update then keep the
      // flags as they are.
      std::uint32_t bit = 0;
      if (name == "MessageIsRead") bit = mailhost::message_flags::kRead;
      if (name == "MessageIsFlagged") bit = mailhost::message_flags::kFlagged;
      if (name == "MessageIsDeleted") {
        bit = kDeletedFlag;
        // Follows the value in both directions, so a false value makes a deleted message visible
        // to messagesIn() again.
        message.deleted = value;
      }
      message.flags = value ? (message.flags | bit) : (message.flags & ~bit);
    }
  }
}

void FakeLibraryStore::failOn(std::string operation, Failure failure) {
  std::lock_guard lock(m_core->mutex);
  m_core->addFailure(Scope::Store, m_index, std::move(operation), std::move(failure));
}

// ---------------------------------------------------------------------------------------------
// FakeMailLibrary

FakeMailLibrary::FakeMailLibrary(Generation generation)
    : m_core(std::make_shared<detail::FakeLibraryCore>(generation)) {
  (void)addStore("main");
}

FakeMailLibrary::~FakeMailLibrary() = default;

std::shared_ptr<FakeMailAccount> FakeMailLibrary::addAccount(std::string url,
                                                             std::optional<std::string> displayName,
                                                             AccountOptions options) {
  // Declared outside the block so that the lock can end before addMailbox() takes the same mutex.
  std::size_t index = 0;
  {
    std::lock_guard lock(m_core->mutex);
    if (m_core->findAccount(url)) throw std::invalid_argument("account URL in use: " + url);
    index = m_core->accounts.size();
    // The URL is copied, not moved, because the default inbox URL is built from it afterwards.
    m_core->accounts.push_back({.url = url,
                                .displayName = std::move(displayName),
                                .active = options.active,
                                .dataclasses = std::move(options.dataclasses)});
  }
  auto account = std::make_shared<FakeMailAccount>(m_core, index);
  // Without a given inbox URL, an account "acct" gets an inbox at "acct/INBOX".
  if (options.withInbox) {
    (void)account->addMailbox(options.inboxURL.value_or(url + "/INBOX"), "Inbox",
                              MailboxRole::Inbox);
  }
  return account;
}

std::shared_ptr<FakeMessage> FakeMailLibrary::addMessage(MessageSpec spec) {
  std::lock_guard lock(m_core->mutex);
  // Turns an optional account or mailbox handle into its index. An absent handle gives nullopt,
  // and one of another library is refused, because its index would point at an unrelated record
  // here.
  auto ownIndex = [this](const auto& handle) -> std::optional<std::size_t> {
    if (!handle) return std::nullopt;
    if (handle->m_core != m_core) throw std::invalid_argument("handle of another library");
    return handle->m_index;
  };
  std::optional<std::size_t> account = ownIndex(spec.account);
  std::optional<std::size_t> mailbox = ownIndex(spec.mailbox);
  if (!mailbox) {
    // With no mailbox given, the message goes to the inbox of the given account, or of the first
    // account when that is missing too.
    std::size_t owner = account.value_or(0);
    // The size test comes first, since with no accounts at all owner 0 would index an empty
    // vector.
    if (m_core->accounts.size() <= owner || !m_core->accounts[owner].inbox) {
      throw std::invalid_argument("addMessage: no mailbox given and no inbox to put it in");
    }
    mailbox = m_core->accounts[owner].inbox;
  }
  // A given account is kept even when the mailbox belongs to another one; only a missing account
  // is taken from the mailbox.
  if (!account) account = m_core->mailboxes[*mailbox].account;

  std::uint32_t id = spec.libraryID.value_or(m_core->nextLibraryID());
  // Applies to a caller's own choice of ID; a generated one is above all those in use.
  if (m_core->idInUse(id)) throw std::invalid_argument(fmt::format("library ID {} in use", id));

  detail::MessageRecord record;
  record.libraryID = id;
  record.account = *account;
  record.mailbox = *mailbox;
  record.subject = std::move(spec.subject);
  // The spec's generation overrides the library's, so one library can hold messages of both kinds.
  record.answersSenders = spec.generation.value_or(m_core->generation) == Generation::Newer;
  if (spec.senderAddressComment) {
    record.senderAddressComment = std::move(spec.senderAddressComment);
  } else if (!spec.noSenderAddressComment && !spec.senders.empty()) {
    record.senderAddressComment = displayPart(spec.senders.front());
  }
  if (record.answersSenders) {
    record.to = std::move(spec.to);
    record.cc = std::move(spec.cc);
  } else {
    // Recipients "a" and "b" become the single text "a, b". With no recipients the field keeps its
    // default value and does not become an empty text.
    if (!spec.to.empty()) record.to = joined(spec.to, ", ");
    if (!spec.cc.empty()) record.cc = joined(spec.cc, ", ");
  }
  record.senders = std::move(spec.senders);
  record.headers = std::move(spec.headers);
  record.headersUnavailable = spec.headersUnavailable;
  record.messageID = std::move(spec.messageID);
  record.flags = spec.flags;
  // Derived from the flag word, so a message can start out deleted and the two agree from the
  // beginning.
  record.deleted = (spec.flags & kDeletedFlag) != 0;
  record.arrival = m_core->nextArrival++;
  m_core->messages.push_back(std::move(record));
  return std::make_shared<FakeMessage>(m_core, m_core->messages.size() - 1);
}

// The result is a different pointer that is isEqual() to `message` and has the same hash, which
// exposes code that compares pointers.
std::shared_ptr<FakeMessage> FakeMailLibrary::anotherHandleFor(const FakeMessage& message) {
  if (message.m_core != m_core) throw std::invalid_argument("message of another library");
  return std::make_shared<FakeMessage>(m_core, message.m_index);
}

// The constructor adds "main" first, so there is a front element to return.
std::shared_ptr<FakeLibraryStore> FakeMailLibrary::store() const { return m_stores.front(); }

std::shared_ptr<FakeLibraryStore> FakeMailLibrary::addStore(std::string name) {
  std::size_t index = 0;
  {
    // Guards the core's list of names only; m_stores belongs to this object and is changed outside
    // the lock.
    std::lock_guard lock(m_core->mutex);
    m_core->stores.push_back(std::move(name));
    index = m_core->stores.size() - 1;
  }
  m_stores.push_back(std::make_shared<FakeLibraryStore>(m_core, index));
  return m_stores.back();
}

std::vector<std::shared_ptr<mailhost::MailAccount>> FakeMailLibrary::mailAccounts() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Library, 0, "mailAccounts", "mailAccounts");
  std::vector<std::shared_ptr<mailhost::MailAccount>> accounts;
  // Inactive accounts are included; callers that want active ones have to ask isActive().
  for (std::size_t i = 0; i < m_core->accounts.size(); ++i) {
    accounts.push_back(std::make_shared<FakeMailAccount>(m_core, i));
  }
  return accounts;
}

std::shared_ptr<mailhost::MailAccount> FakeMailLibrary::accountWithURLString(
    std::string_view url) const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Library, 0, "accountWithURLString",
                fmt::format("accountWithURLString {}", url));
  auto index = m_core->findAccount(url);
  if (!index) return nullptr;
  return std::make_shared<FakeMailAccount>(m_core, *index);
}

std::vector<std::shared_ptr<mailhost::MailboxUid>> FakeMailLibrary::allMailboxUids() const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Library, 0, "allMailboxUids", "allMailboxUids");
  std::vector<std::shared_ptr<mailhost::MailboxUid>> mailboxes;
  // Goes by account in order of adding and then by mailbox within it, so the result order is
  // stable. Outgoing mailboxes are included.
  for (const detail::AccountRecord& account : m_core->accounts) {
    for (std::size_t index : account.mailboxes) {
      if (!m_core->mailboxes[index].removed) {
        mailboxes.push_back(std::make_shared<FakeMailboxUid>(m_core, index));
      }
    }
  }
  return mailboxes;
}

// The two generations split the URL lookup: Older answers it on the class, Newer on account
// instances, and the other form raises. Callers can ask here first.
bool FakeMailLibrary::accountClassAnswersMailboxUidForURL() const {
  return m_core->generation == Generation::Older;
}

std::shared_ptr<mailhost::MailboxUid> FakeMailLibrary::classMailboxUidForURL(
    std::string_view url) const {
  std::lock_guard lock(m_core->mutex);
  m_core->enter(Scope::Library, 0, "classMailboxUidForURL",
                fmt::format("classMailboxUidForURL {}", url));
  if (m_core->generation == Generation::Newer) {
    throw platform::Exception(std::string(kUnrecognised),
                              "MailAccount class does not answer mailboxUidForURL:");
  }
  // Searches all accounts at once, and gives null for an unknown or removed mailbox.
  auto index = m_core->findMailbox(url);
  if (!index) return nullptr;
  return std::make_shared<FakeMailboxUid>(m_core, *index);
}

// Moves when `deleteOriginals` is set and copies otherwise. The request is described and entered
// first, then checked, and only then applied, so a call that raises leaves the messages untouched.
// `isDeletion` affects nothing but the logged line.
void FakeMailLibrary::copyMessages(const mailhost::MessageList& messages,
                                   const mailhost::MailboxUid& mailbox, bool markAsRead,
                                   bool deleteOriginals, bool isDeletion,
                                   mailhost::MessageList* unsuccessfulOnes) {
  std::lock_guard lock(m_core->mutex);
  std::vector<std::string> messageTexts;
  // Pairs each index with the caller's own pointer, so that unsuccessfulOnes receives the very
  // handles passed in.
  std::vector<std::pair<std::size_t, mailhost::MessagePtr>> found;
  bool foreign = false;
  for (const mailhost::MessagePtr& message : messages) {
    const auto* fake = dynamic_cast<const FakeMessage*>(message.get());
    if (fake && fake->m_core == m_core) {
      found.emplace_back(fake->m_index, message);
      messageTexts.push_back(std::to_string(m_core->messages[fake->m_index].libraryID));
    } else {
      foreign = true;
      messageTexts.push_back(message ? message->description() : "(null)");
    }
  }
  const auto* destination = dynamic_cast<const FakeMailboxUid*>(&mailbox);
  bool ownMailbox = destination && destination->m_core == m_core;
  // Moving messages 3 and 4 with markAsRead gives "move [3,4] to", then the mailbox URL and "
  // markAsRead". Our own URL comes from the record, since calling the handle would lock again;
  // description() is used only for a mailbox that is not of this core.
  std::string line =
      fmt::format("{} [{}] to {}", deleteOriginals ? "move" : "copy", joined(messageTexts, ","),
                  ownMailbox ? m_core->mailboxes[destination->m_index].url : mailbox.description());
  if (markAsRead) line += " markAsRead";
  if (isDeletion) line += " isDeletion";
  // Records only that a list was passed, not what ends up in it.
  if (unsuccessfulOnes) line += " unsuccessfulOnes";
  m_core->enter(Scope::Library, 0, "copyMessages", std::move(line), true);
  if (foreign || !ownMailbox) {
    throw platform::Exception(std::string(kUnrecognised), "message or mailbox of another library");
  }
  const std::size_t target = destination->m_index;
  // A handle outlives its mailbox, so one obtained before removeMailbox() can still arrive here.
  if (m_core->mailboxes[target].removed) {
    throw platform::Exception(std::string(kUnrecognised), "mailbox no longer exists");
  }
  const std::size_t targetAccount = m_core->mailboxes[target].account;
  for (const auto& [index, handle] : found) {
    // Deleted messages are skipped and the rest still go through. Without a list to report them
    // in, they are passed over silently.
    if (m_core->messages[index].deleted) {
      if (unsuccessfulOnes) unsuccessfulOnes->push_back(handle);
      continue;
    }
    if (deleteOriginals) {
      // A move edits the record in place, so the library ID stays the same and existing handles
      // follow the message to its new mailbox.
      detail::MessageRecord& message = m_core->messages[index];
      // A message that really changes mailbox goes to the end of the new one; moving it to where
      // it already is keeps its place.
      if (message.mailbox != target) message.arrival = m_core->nextArrival++;
      message.mailbox = target;
      message.account = targetAccount;
      if (markAsRead) message.flags |= mailhost::message_flags::kRead;
    } else {
      // Copied by value, because the push_back below may reallocate the vector that a reference
      // would point into.
      detail::MessageRecord copy = m_core->messages[index];
      // Taken anew for each copy: with 2 as the highest ID, copying two messages gives 3 and 4.
      copy.libraryID = m_core->nextLibraryID();
      copy.mailbox = target;
      copy.account = targetAccount;
      copy.arrival = m_core->nextArrival++;
      // Marks only the copy; the original keeps its flags.
      if (markAsRead) copy.flags |= mailhost::message_flags::kRead;
      m_core->messages.push_back(std::move(copy));
    }
  }
}

// Reaches further than the library's own methods: the failure applies to an operation of this name
// on any of its objects.
void FakeMailLibrary::failOn(std::string operation, Failure failure) {
  std::lock_guard lock(m_core->mutex);
  m_core->addFailure(Scope::Library, 0, std::move(operation), std::move(failure));
}

void FakeMailLibrary::clearFailures() {
  std::lock_guard lock(m_core->mutex);
  // Drops the failures together with their counters; logged calls and counts stay.
  m_core->failures.clear();
}

// Lists only operations that pass a line to enter(). Simple getters such as subject() are found
// through callCount() alone.
std::vector<std::string> FakeMailLibrary::calls() const {
  std::lock_guard lock(m_core->mutex);
  std::vector<std::string> lines;
  for (const detail::CallLine& call : m_core->calls) lines.push_back(call.line);
  return lines;
}

std::vector<std::string> FakeMailLibrary::changes() const {
  std::lock_guard lock(m_core->mutex);
  std::vector<std::string> lines;
  for (const detail::CallLine& call : m_core->calls) {
    if (call.change) lines.push_back(call.line);
  }
  return lines;
}

// Counts by name over all objects, so "account" adds up calls on messages and on mailboxes. A name
// never entered gives 0.
std::size_t FakeMailLibrary::callCount(std::string_view operation) const {
  std::lock_guard lock(m_core->mutex);
  auto found = m_core->counts.find(operation);
  return found == m_core->counts.end() ? 0 : found->second;
}

// Leaves injected failures and their progress alone: one set for the second call still fires on it
// if the first came before the clearing.
void FakeMailLibrary::clearCalls() {
  std::lock_guard lock(m_core->mutex);
  m_core->calls.clear();
  m_core->counts.clear();
}

Generation FakeMailLibrary::generation() const { return m_core->generation; }

std::vector<std::shared_ptr<FakeMessage>> FakeMailLibrary::messagesIn(
    const mailhost::MailboxUid& mailbox) const {
  std::lock_guard lock(m_core->mutex);
  const auto* fake = dynamic_cast<const FakeMailboxUid*>(&mailbox);
  // A foreign mailbox gives an empty list here, not an exception as in copyMessages().
  if (!fake || fake->m_core != m_core) return {};
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < m_core->messages.size(); ++i) {
    if (m_core->messages[i].mailbox == fake->m_index && !m_core->messages[i].deleted) {
      indices.push_back(i);
    }
  }
  // Vector order is not enough, because a moved message keeps its old index. One with arrival 1
  // moved in beside one with arrival 2 gets 3 and has to come last.
  std::sort(indices.begin(), indices.end(), [this](std::size_t a, std::size_t b) {
    return m_core->messages[a].arrival < m_core->messages[b].arrival;
  });
  std::vector<std::shared_ptr<FakeMessage>> result;
  for (std::size_t index : indices) result.push_back(std::make_shared<FakeMessage>(m_core, index));
  return result;
}

// Finds deleted messages too, so a test can check what became of one that messagesIn() no longer
// lists.
std::shared_ptr<FakeMessage> FakeMailLibrary::messageWithLibraryID(std::uint32_t id) const {
  std::lock_guard lock(m_core->mutex);
  for (std::size_t i = 0; i < m_core->messages.size(); ++i) {
    if (m_core->messages[i].libraryID == id) return std::make_shared<FakeMessage>(m_core, i);
  }
  return nullptr;
}

std::shared_ptr<FakeMailAccount> FakeMailLibrary::account(std::string_view url) const {
  std::lock_guard lock(m_core->mutex);
  auto index = m_core->findAccount(url);
  if (!index) return nullptr;
  return std::make_shared<FakeMailAccount>(m_core, *index);
}

// A lookup for tests that works in both generations and leaves no trace in the calls, unlike the
// simulated lookups by URL.
std::shared_ptr<FakeMailboxUid> FakeMailLibrary::mailbox(std::string_view url) const {
  std::lock_guard lock(m_core->mutex);
  auto index = m_core->findMailbox(url);
  if (!index) return nullptr;
  return std::make_shared<FakeMailboxUid>(m_core, *index);
}

// ---------------------------------------------------------------------------------------------
// MailLibraryGuard

MailLibraryGuard::MailLibraryGuard(std::shared_ptr<mailhost::MailLibrary> library)
    : m_previous(mailhost::setMailLibrary(std::move(library))) {}

// Puts back the library that setMailLibrary() returned when the guard was made, so nested guards
// unwind correctly if they end in reverse order.
MailLibraryGuard::~MailLibraryGuard() { mailhost::setMailLibrary(std::move(m_previous)); }

}  // namespace testing_support
