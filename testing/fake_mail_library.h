#pragma once

// A scripted, in-memory mail library for tests: accounts, mailboxes, messages and library stores
// that tests build in a few lines, operations that really change that state (flag words,
// deletion, copies, moves) so a test can check outcomes, a readable record of the calls made,
// and failures injected on any named operation.
//
// Threads: every handle and the library share one mutex, so the engine may call in from a batch
// thread while the test thread builds, probes or reads the record. No call into the fake ever
// calls back into the engine.
//
// Handles. Accessors that answer a mailbox or an account (`mailbox`, `account`,
// `primaryMailboxUid`, `mailboxUidForURL`, ...) answer a new handle object on every call, so code
// that compares handles by pointer instead of `isEqual` fails here as it would with a real
// library. Messages compare equal when they are the same message of the same library, which is
// the same as having the same `libraryID` (IDs are unique within a library); `hash` is the ID.
// anotherHandleFor() makes a second, distinct object for one message.
//
// Generations. The library is of the older generation (the account class answers
// `mailboxUidForURL:`; messages answer only `sender`; `to` and `cc` are single texts) or the
// newer one (accounts answer `mailboxUidForURL:`; messages answer `senders`; `to` and `cc` are
// lists). A message may take the other generation than its library (MessageSpec::generation).
// Calling an operation the generation lacks raises "NSInvalidArgumentException".
//
// The record. These calls are recorded, in order, as lines, when made (also when they then
// raise):
//   setFlags {MessageIsDeleted=1, MessageIsRead=1} for [3,4]     (+ " in <store>" off the main
//                                                                  store)
//   copy [3] to imap://a/Work          move [3,4] to imap://a/Work
//     (+ " markAsRead", " isDeletion", " unsuccessfulOnes" for each such argument that is given)
//   primaryMailboxUid imap://a         mailboxUidForURL imap://a imap://a/Work
//   classMailboxUidForURL imap://a/Work     accountWithURLString imap://a
//   mailAccounts                       allMailboxUids
// Message, mailbox and account accessors are counted (callCount) but not recorded.
//
// Failures. failOn(operation, failure) makes the named operation raise platform::Exception with
// the failure's name and reason, on every call or only on the n-th call after failOn. Operation
// names are the C++ names of the contract ("copyMessages", "setFlagsFromDictionary", "subject",
// "mailbox", "primaryMailboxUid", "headersForKey", "URLString", ...). On the library it applies
// to every object that has the operation; on a handle, to that object (all its handles) only.
// `description`, `isEqual`, `hash`, `answersSenders` and `accountClassAnswersMailboxUidForURL`
// never raise. A call that raises changes nothing.
//
// Probes (flagWord, isDeleted, messagesIn, ...) neither count nor raise.
//
// Typical use:
//   auto library = std::make_shared<FakeMailLibrary>();
//   MailLibraryGuard installed(library);
//   auto work = library->addAccount("imap://a", "Work");
//   auto archive = work->addMailbox("imap://a/Archive", "Archive");
//   auto hello = library->addMessage({.account = work, .subject = "Hello",
//                                     .senders = {"Ann <ann@x.org>"}});
//   library->copyMessages({hello}, *archive, false, false, false, nullptr);
//   EXPECT_EQ(library->changes(), (std::vector<std::string>{"copy [1] to imap://a/Archive"}));

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/host/mail_library.h"

namespace testing_support {

namespace detail {
class FakeLibraryCore;
}  // namespace detail

class FakeMailAccount;
class FakeMailboxUid;
class FakeMessage;
class FakeLibraryStore;

enum class Generation { Older, Newer };

enum class MailboxRole { Ordinary, Inbox, Outgoing };

// The flag-word bit the fake sets on a deleted message (beside the read and flagged bits).
inline constexpr std::uint32_t kDeletedFlag = 2;

// An injected failure.
struct Failure {
  std::string name = "NSInternalInconsistencyException";
  std::string reason = "injected failure";
  // 0: every call raises. n >= 1: only the n-th call after failOn raises.
  unsigned nth = 0;
};

struct AccountOptions {
  bool active = true;
  std::vector<std::string> dataclasses = {std::string(mailhost::kMailDataclass)};
  // The inbox made with the account: URL text (default: the account's URL text + "/INBOX") and
  // display name "Inbox". Without it, primaryMailboxUid answers null until addMailbox makes one.
  bool withInbox = true;
  std::optional<std::string> inboxURL = {};
};

// A message to add. Fields in declaration order, for designated initializers.
struct MessageSpec {
  // Where the message is. No mailbox: the account's inbox. No account: the mailbox's account.
  // Neither: the inbox of the library's first account.
  std::shared_ptr<FakeMailAccount> account = {};
  std::shared_ptr<FakeMailboxUid> mailbox = {};
  std::optional<std::string> subject = {};
  // Newer generation: `senders`, and `sender` is the first. Older: `sender` is the first.
  std::vector<std::string> senders = {};
  // Default: the display name of the first sender ("Ann" of "Ann <ann@x.org>", quotes removed),
  // or the whole text when it has no "<"; nothing when there are no senders or when
  // noSenderAddressComment is set.
  std::optional<std::string> senderAddressComment = {};
  bool noSenderAddressComment = false;
  // Newer generation: lists (empty lists when none). Older: each joined with ", " into a single
  // text, or nothing when empty.
  std::vector<std::string> to = {};
  std::vector<std::string> cc = {};
  // Name and value pairs, in order; a name may repeat. Lookup ignores the case of the name. Only
  // these are headers: subject, senders and recipients are not copied into them.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // `headers` answers null.
  bool headersUnavailable = false;
  std::optional<std::string> messageID = {};
  std::uint32_t flags = 0;
  // Default: one more than the highest ID in use. Requires: not in use in this library.
  std::optional<std::uint32_t> libraryID = {};
  // Default: the library's.
  std::optional<Generation> generation = {};
};

// A batch as the library reports it: a new list object holding `messages`.
[[nodiscard]] mailhost::Batch batchOf(std::vector<mailhost::MessagePtr> messages);

class FakeMessage final : public mailhost::Message {
 public:
  // Made by FakeMailLibrary.
  FakeMessage(std::shared_ptr<detail::FakeLibraryCore> core, std::size_t index);

  [[nodiscard]] std::string description() const override;  // <message 3 "Hello">, <message 3>
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailbox() const override;
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override;
  [[nodiscard]] std::optional<std::string> subject() const override;
  [[nodiscard]] std::optional<std::string> senderAddressComment() const override;
  [[nodiscard]] std::optional<std::string> messageID() const override;
  [[nodiscard]] bool answersSenders() const override;
  [[nodiscard]] std::vector<std::string> senders() const override;
  [[nodiscard]] std::optional<std::string> sender() const override;
  [[nodiscard]] mailhost::AddressField to() const override;
  [[nodiscard]] mailhost::AddressField cc() const override;
  [[nodiscard]] std::shared_ptr<const mailhost::MessageHeaders> headers() const override;
  [[nodiscard]] std::uint32_t messageFlags() const override;
  [[nodiscard]] std::uint32_t libraryID() const override;
  [[nodiscard]] bool isEqual(const mailhost::Message& other) const override;
  [[nodiscard]] std::size_t hash() const override;

  // Failure injection for this message only ("headersForKey" covers its header object too).
  void failOn(std::string operation, Failure failure);

  // Probes.
  [[nodiscard]] std::uint32_t id() const;
  [[nodiscard]] std::uint32_t flagWord() const;
  [[nodiscard]] bool isDeleted() const;
  [[nodiscard]] std::string mailboxURLString() const;

 private:
  friend class FakeMailLibrary;
  friend class FakeLibraryStore;
  std::shared_ptr<detail::FakeLibraryCore> m_core;
  std::size_t m_index;
};

class FakeMailboxUid final : public mailhost::MailboxUid {
 public:
  // Made by FakeMailAccount.
  FakeMailboxUid(std::shared_ptr<detail::FakeLibraryCore> core, std::size_t index);

  [[nodiscard]] std::string description() const override;  // <mailbox imap://a/Work>
  [[nodiscard]] std::string URLString() const override;
  [[nodiscard]] std::optional<std::string> displayNameUsingSpecialNames() const override;
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override;
  [[nodiscard]] bool isOutgoingMailboxUid() const override;
  // The same mailbox of the same library.
  [[nodiscard]] bool isEqual(const mailhost::MailboxUid& other) const override;

  void failOn(std::string operation, Failure failure);

 private:
  friend class FakeMailLibrary;
  std::shared_ptr<detail::FakeLibraryCore> m_core;
  std::size_t m_index;
};

class FakeMailAccount final : public mailhost::MailAccount {
 public:
  // Made by FakeMailLibrary.
  FakeMailAccount(std::shared_ptr<detail::FakeLibraryCore> core, std::size_t index);

  [[nodiscard]] std::string description() const override;  // <account imap://a>
  [[nodiscard]] std::string URLString() const override;
  [[nodiscard]] std::optional<std::string> displayName() const override;
  [[nodiscard]] bool isActive() const override;
  [[nodiscard]] bool isEnabledForDataclass(std::string_view dataclass) const override;
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> primaryMailboxUid() const override;
  // Older generation: raises "NSInvalidArgumentException".
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailboxUidForURL(
      std::string_view url) const override;

  // Adds a mailbox. An Inbox replaces the account's inbox. Requires: no mailbox of this library
  // has this URL text.
  std::shared_ptr<FakeMailboxUid> addMailbox(std::string url,
                                             std::optional<std::string> displayName = std::nullopt,
                                             MailboxRole role = MailboxRole::Ordinary);
  // Makes the mailbox unknown to every lookup (as a deleted folder); copies and moves into it
  // raise. Messages in it stay where they are.
  void removeMailbox(std::string_view url);
  void setActive(bool active);
  void failOn(std::string operation, Failure failure);

  // Probe: the inbox, or null.
  [[nodiscard]] std::shared_ptr<FakeMailboxUid> inbox() const;

 private:
  friend class FakeMailLibrary;
  std::shared_ptr<detail::FakeLibraryCore> m_core;
  std::size_t m_index;
};

class FakeLibraryStore final : public mailhost::LibraryStore {
 public:
  // Made by FakeMailLibrary.
  FakeLibraryStore(std::shared_ptr<detail::FakeLibraryCore> core, std::size_t index);

  [[nodiscard]] std::string description() const override;  // <store main>
  // Read and flagged set or clear their bits; a true "MessageIsDeleted" marks the message
  // deleted (kDeletedFlag, and it leaves its mailbox's messagesIn), a false one undeletes it.
  // Other names are ignored. Raises "NSInvalidArgumentException" for a message of another
  // library, changing nothing.
  void setFlagsFromDictionary(const mailhost::FlagDictionary& flags,
                              const mailhost::MessageList& messages) override;

  void failOn(std::string operation, Failure failure);

 private:
  std::shared_ptr<detail::FakeLibraryCore> m_core;
  std::size_t m_index;
};

class FakeMailLibrary final : public mailhost::MailLibrary {
 public:
  explicit FakeMailLibrary(Generation generation = Generation::Newer);
  ~FakeMailLibrary() override;
  FakeMailLibrary(const FakeMailLibrary&) = delete;
  FakeMailLibrary& operator=(const FakeMailLibrary&) = delete;

  // Builders. Each raises std::invalid_argument on a test's mistake (a URL text already in use,
  // a handle of another library).
  std::shared_ptr<FakeMailAccount> addAccount(std::string url,
                                              std::optional<std::string> displayName = std::nullopt,
                                              AccountOptions options = {});
  std::shared_ptr<FakeMessage> addMessage(MessageSpec spec);
  // A second, distinct handle object for the same message.
  [[nodiscard]] std::shared_ptr<FakeMessage> anotherHandleFor(const FakeMessage& message);
  // The main store, named "main". Each store has one handle object. Not for other threads.
  [[nodiscard]] std::shared_ptr<FakeLibraryStore> store() const;
  std::shared_ptr<FakeLibraryStore> addStore(std::string name);

  // The contract.
  [[nodiscard]] std::vector<std::shared_ptr<mailhost::MailAccount>> mailAccounts() const override;
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> accountWithURLString(
      std::string_view url) const override;
  // All mailboxes, account by account, each account's in the order added.
  [[nodiscard]] std::vector<std::shared_ptr<mailhost::MailboxUid>> allMailboxUids() const override;
  [[nodiscard]] bool accountClassAnswersMailboxUidForURL() const override;
  // Newer generation: raises "NSInvalidArgumentException".
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> classMailboxUidForURL(
      std::string_view url) const override;
  // Copies: new messages with new library IDs in `mailbox` (and its account), same fields and
  // flags (plus read when markAsRead). Moves: the messages themselves change mailbox and
  // account, keeping their IDs. A deleted message is not copied or moved and goes to
  // `unsuccessfulOnes` when given. Raises "NSInvalidArgumentException", changing nothing, for a
  // message or mailbox of another library or a removed mailbox.
  void copyMessages(const mailhost::MessageList& messages, const mailhost::MailboxUid& mailbox,
                    bool markAsRead, bool deleteOriginals, bool isDeletion,
                    mailhost::MessageList* unsuccessfulOnes) override;

  // Failure injection for every object that has `operation`.
  void failOn(std::string operation, Failure failure);
  // Drops every injected failure, the library's and the handles'.
  void clearFailures();

  // The record.
  [[nodiscard]] std::vector<std::string> calls() const;
  // Only the lines of calls that change the library: setFlags, copy, move.
  [[nodiscard]] std::vector<std::string> changes() const;
  // Calls of `operation` (recorded or not, raised or not) since construction or clearCalls.
  [[nodiscard]] std::size_t callCount(std::string_view operation) const;
  void clearCalls();

  // Probes.
  [[nodiscard]] Generation generation() const;
  // The messages now in `mailbox` and not deleted, in the order they arrived there.
  [[nodiscard]] std::vector<std::shared_ptr<FakeMessage>> messagesIn(
      const mailhost::MailboxUid& mailbox) const;
  // The message with this ID, or null.
  [[nodiscard]] std::shared_ptr<FakeMessage> messageWithLibraryID(std::uint32_t id) const;
  // The account or mailbox with this URL text, or null.
  [[nodiscard]] std::shared_ptr<FakeMailAccount> account(std::string_view url) const;
  [[nodiscard]] std::shared_ptr<FakeMailboxUid> mailbox(std::string_view url) const;

 private:
  std::shared_ptr<detail::FakeLibraryCore> m_core;
  // One handle per store, so a store keeps its identity as the receiver of reports.
  std::vector<std::shared_ptr<FakeLibraryStore>> m_stores;
};

// Installs a library as the process's (mailhost::setMailLibrary) for its lifetime, then puts the
// previous one back.
class MailLibraryGuard {
 public:
  explicit MailLibraryGuard(std::shared_ptr<mailhost::MailLibrary> library);
  ~MailLibraryGuard();
  MailLibraryGuard(const MailLibraryGuard&) = delete;
  MailLibraryGuard& operator=(const MailLibraryGuard&) = delete;

 private:
  std::shared_ptr<mailhost::MailLibrary> m_previous;
};

}  // namespace testing_support
