#pragma once

// Everything Quillsort needs from the mail application's message library: messages, mailboxes,
// accounts, library stores and the library's class operations. The host owns every handle; the
// system keeps shared_ptr references only for as long as a batch, a reminder or a notification
// needs them. Every operation may throw platform::Exception (callers catch it per item). Batches
// are reported on a library thread other than the main thread; lookups may be called from either.
//
// Where library generations differ, the contract lets both be modelled: a message answers
// `senders` or only `sender`; `to` and `cc` are lists or single texts; `mailboxUidForURL:` is a
// class operation (older generation) or an account operation (newer generation).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mailhost {

class MailAccount;
class MailboxUid;
class Message;
class MessageHeaders;

// The platform's description of a host object, printed where a log line shows it.
class Described {
 public:
  virtual ~Described() = default;
  [[nodiscard]] virtual std::string description() const = 0;
};

// One mailbox of an account.
class MailboxUid : public Described {
 public:
  [[nodiscard]] virtual std::string URLString() const = 0;
  // The display name, with the localised names of special mailboxes ("Inbox"); nothing when the
  // library has no name for it.
  [[nodiscard]] virtual std::optional<std::string> displayNameUsingSpecialNames() const = 0;
  [[nodiscard]] virtual std::shared_ptr<MailAccount> account() const = 0;
  [[nodiscard]] virtual bool isOutgoingMailboxUid() const = 0;
  // The library's equality of mailboxes.
  [[nodiscard]] virtual bool isEqual(const MailboxUid& other) const = 0;
};

// The dataclass that mail accounts serve (see MailAccount::isEnabledForDataclass).
inline constexpr std::string_view kMailDataclass = "com.apple.Dataclass.Mail";

// One mail account.
class MailAccount : public Described {
 public:
  [[nodiscard]] virtual std::string URLString() const = 0;
  [[nodiscard]] virtual std::optional<std::string> displayName() const = 0;
  [[nodiscard]] virtual bool isActive() const = 0;
  // Whether the account serves `dataclass` (mail accounts serve "com.apple.Dataclass.Mail").
  [[nodiscard]] virtual bool isEnabledForDataclass(std::string_view dataclass) const = 0;
  // The inbox. May throw.
  [[nodiscard]] virtual std::shared_ptr<MailboxUid> primaryMailboxUid() const = 0;
  // Newer generation: the account's mailbox with this URL text, or null.
  [[nodiscard]] virtual std::shared_ptr<MailboxUid> mailboxUidForURL(
      std::string_view url) const = 0;
};

// The values of the message's headers.
class MessageHeaders {
 public:
  virtual ~MessageHeaders() = default;
  // The unfolded, decoded values of header `key` (matched without regard to case), in order;
  // nothing when the message lacks it.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> headersForKey(
      std::string_view key) const = 0;
};

// A list of texts on newer generations, a single text on older ones, or nothing.
using AddressField = std::variant<std::monostate, std::string, std::vector<std::string>>;

// Message flag word bits.
namespace message_flags {
inline constexpr std::uint32_t kRead = 1;
inline constexpr std::uint32_t kFlagged = 16;
}  // namespace message_flags

// One message. Equality and hashing are the library's (see MessageKey).
class Message : public Described {
 public:
  [[nodiscard]] virtual std::shared_ptr<MailboxUid> mailbox() const = 0;
  [[nodiscard]] virtual std::shared_ptr<MailAccount> account() const = 0;
  [[nodiscard]] virtual std::optional<std::string> subject() const = 0;
  // The sender's display text.
  [[nodiscard]] virtual std::optional<std::string> senderAddressComment() const = 0;
  [[nodiscard]] virtual std::optional<std::string> messageID() const = 0;
  // Whether the message answers `senders` (newer generation); otherwise only `sender` is asked.
  [[nodiscard]] virtual bool answersSenders() const = 0;
  // Requires: answersSenders().
  [[nodiscard]] virtual std::vector<std::string> senders() const = 0;
  [[nodiscard]] virtual std::optional<std::string> sender() const = 0;
  [[nodiscard]] virtual AddressField to() const = 0;
  [[nodiscard]] virtual AddressField cc() const = 0;
  // The header access object; null when the message's headers cannot be had.
  [[nodiscard]] virtual std::shared_ptr<const MessageHeaders> headers() const = 0;
  [[nodiscard]] virtual std::uint32_t messageFlags() const = 0;
  [[nodiscard]] virtual std::uint32_t libraryID() const = 0;
  [[nodiscard]] virtual bool isEqual(const Message& other) const = 0;
  [[nodiscard]] virtual std::size_t hash() const = 0;
};

using MessagePtr = std::shared_ptr<Message>;
using MessageList = std::vector<MessagePtr>;

// A batch of added messages as the library reports it. Its identity (the pointer) tells one
// report from another.
using Batch = std::shared_ptr<const MessageList>;

// Flag names to booleans: "MessageIsRead", "MessageIsFlagged", "MessageIsDeleted".
using FlagDictionary = std::map<std::string, bool, std::less<>>;

// A library store: the object that reports added messages and changes flags.
class LibraryStore : public Described {
 public:
  // Sets the flags of `messages`; a true "MessageIsDeleted" deletes them. May throw.
  virtual void setFlagsFromDictionary(const FlagDictionary& flags, const MessageList& messages) = 0;
};

// The library's class operations (of MailAccount and LibraryStore).
class MailLibrary {
 public:
  virtual ~MailLibrary() = default;

  [[nodiscard]] virtual std::vector<std::shared_ptr<MailAccount>> mailAccounts() const = 0;
  // The account with this URL text, or null.
  [[nodiscard]] virtual std::shared_ptr<MailAccount> accountWithURLString(
      std::string_view url) const = 0;
  [[nodiscard]] virtual std::vector<std::shared_ptr<MailboxUid>> allMailboxUids() const = 0;

  // Older generation: whether the account class answers the class operation mailboxUidForURL:.
  [[nodiscard]] virtual bool accountClassAnswersMailboxUidForURL() const = 0;
  // Requires: accountClassAnswersMailboxUidForURL(). The mailbox with this URL text, or null.
  [[nodiscard]] virtual std::shared_ptr<MailboxUid> classMailboxUidForURL(
      std::string_view url) const = 0;

  // Copies `messages` to `mailbox`, or moves them when `deleteOriginals` is true. May throw.
  // `unsuccessfulOnes`, when given, receives the messages that could not be copied.
  virtual void copyMessages(const MessageList& messages, const MailboxUid& mailbox, bool markAsRead,
                            bool deleteOriginals, bool isDeletion,
                            MessageList* unsuccessfulOnes) = 0;
};

// The library in use by this process. The host installs it at start; tests install their own.
// Requires: installed before any Quillsort code runs.
[[nodiscard]] MailLibrary& mailLibrary();
// Installs `library` (may be null to uninstall) and returns the previous one.
std::shared_ptr<MailLibrary> setMailLibrary(std::shared_ptr<MailLibrary> library);

// Wraps a message for use as a map key under the library's equality.
struct MessageKey {
  MessagePtr message;
  friend bool operator==(const MessageKey& a, const MessageKey& b) {
    return a.message->isEqual(*b.message);
  }
};
struct MessageKeyHash {
  std::size_t operator()(const MessageKey& key) const { return key.message->hash(); }
};

}  // namespace mailhost
