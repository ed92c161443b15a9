/*
 * Provides a mail library held in memory, with one account and one inbox, so rules can be tried on
 * loose message files. addMessage wraps a parsed summary as a message that answers from the
 * summary and from the flags in its file name. Looking up another account, or another mailbox of
 * an account, makes a new object for the URL asked for, so a destination named by a rule resolves
 * without any configuration. Requests to copy messages end in an exception. The account owns its
 * inbox, while a mailbox refers back to its account weakly.
 */
#include "hosts/check_library.h"

#include <fmt/format.h>

#include "hosts/mail/maildir_name.h"
#include "platform/exception.h"

namespace check_host {
namespace {

// Throws, so a change asked for during a check cannot seem to have succeeded.
[[noreturn]] void raiseReadOnly() {
  throw platform::Exception("CheckLibraryReadOnly", "checking messages changes nothing");
}

// A mailbox known only by its URL. The pointer to the account is weak because the account holds
// its inbox strongly; two strong pointers would keep both alive forever.
class CheckMailbox final : public mailhost::MailboxUid {
 public:
  CheckMailbox(std::string url, std::weak_ptr<mailhost::MailAccount> account)
      : m_url(std::move(url)), m_account(std::move(account)) {}

  [[nodiscard]] std::string description() const override { return "<mailbox " + m_url + ">"; }
  [[nodiscard]] std::string URLString() const override { return m_url; }
  [[nodiscard]] std::optional<std::string> displayNameUsingSpecialNames() const override {
    if (m_url == kCheckInboxURL) return "Inbox";
    const auto slash = m_url.rfind('/');
    return slash == std::string::npos ? m_url : m_url.substr(slash + 1);
  }
  // Null once the account has been destroyed, so callers must be ready for that.
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override {
    return m_account.lock();
  }
  [[nodiscard]] bool isOutgoingMailboxUid() const override { return false; }
  // Compares URLs and not addresses, because two lookups of the same destination give two separate
  // objects. The text must agree exactly, including case.
  [[nodiscard]] bool isEqual(const mailhost::MailboxUid& other) const override {
    return other.URLString() == m_url;
  }

 private:
  const std::string m_url;
  const std::weak_ptr<mailhost::MailAccount> m_account;
};

// An account of this library. The check account has the inbox; other accounts stand for
// destinations named by rules and answer a mailbox for any URL text.
class CheckAccount final : public mailhost::MailAccount,
                           public std::enable_shared_from_this<CheckAccount> {
 public:
  explicit CheckAccount(std::string url) : m_url(std::move(url)) {}

  // Separate from the constructor because the inbox needs a pointer to an account that already
  // exists.
  void setInbox(std::shared_ptr<mailhost::MailboxUid> inbox) { m_inbox = std::move(inbox); }

  [[nodiscard]] std::string description() const override { return "<account " + m_url + ">"; }
  [[nodiscard]] std::string URLString() const override { return m_url; }
  [[nodiscard]] std::optional<std::string> displayName() const override { return std::nullopt; }
  [[nodiscard]] bool isActive() const override { return true; }
  [[nodiscard]] bool isEnabledForDataclass(std::string_view dataclass) const override {
    return dataclass == mailhost::kMailDataclass;
  }
  // Null for an account on which setInbox was never called, such as those made by
  // accountWithURLString.
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> primaryMailboxUid() const override {
    return m_inbox;
  }
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailboxUidForURL(
      std::string_view url) const override {
    // The inbox is handed back as the same object each time; other URLs get a new mailbox per
    // call, with no check that such a mailbox exists.
    if (m_inbox && url == m_inbox->URLString()) return m_inbox;
    // In a const method shared_from_this yields a pointer to const, hence the cast. The account
    // must already be owned by a shared_ptr, or shared_from_this throws.
    return std::make_shared<CheckMailbox>(
        std::string(url), std::const_pointer_cast<CheckAccount>(shared_from_this()));
  }

 private:
  const std::string m_url;
  std::shared_ptr<mailhost::MailboxUid> m_inbox;
};

// Shares ownership of the summary, so the headers stay valid after the message they came from is
// gone.
class SummaryHeaders final : public mailhost::MessageHeaders {
 public:
  explicit SummaryHeaders(std::shared_ptr<const maildir::MessageSummary> summary)
      : m_summary(std::move(summary)) {}
  [[nodiscard]] std::optional<std::vector<std::string>> headersForKey(
      std::string_view key) const override {
    auto values = m_summary->valuesOf(key);
    // A header with no values is answered as absent, not as an empty list.
    if (values.empty()) return std::nullopt;
    return values;
  }

 private:
  const std::shared_ptr<const maildir::MessageSummary> m_summary;
};

// A message read from a file, in the check inbox.
class SummaryMessage final : public mailhost::Message {
 public:
  // The summary is moved into a shared constant object, which lets headers() hand it on without
  // copying the parsed text.
  SummaryMessage(std::uint32_t id, std::uint32_t flags, maildir::MessageSummary summary,
                 std::shared_ptr<mailhost::MailboxUid> inbox,
                 std::shared_ptr<mailhost::MailAccount> account)
      : m_id(id),
        m_flags(flags),
        m_summary(std::make_shared<const maildir::MessageSummary>(std::move(summary))),
        m_inbox(std::move(inbox)),
        m_account(std::move(account)) {}

  [[nodiscard]] std::string description() const override {
    if (!m_summary->subject) return fmt::format("<message {}>", m_id);
    return fmt::format("<message {} \"{}\">", m_id, *m_summary->subject);
  }
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailbox() const override { return m_inbox; }
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override {
    return m_account;
  }
  [[nodiscard]] std::optional<std::string> subject() const override { return m_summary->subject; }
  [[nodiscard]] std::optional<std::string> senderAddressComment() const override {
    return m_summary->senderName;
  }
  [[nodiscard]] std::optional<std::string> messageID() const override {
    return m_summary->messageID;
  }
  [[nodiscard]] bool answersSenders() const override { return true; }
  [[nodiscard]] std::vector<std::string> senders() const override { return m_summary->senders; }
  // The first entry of senders(); the check is needed because front() on an empty list is
  // undefined.
  [[nodiscard]] std::optional<std::string> sender() const override {
    if (m_summary->senders.empty()) return std::nullopt;
    return m_summary->senders.front();
  }
  [[nodiscard]] mailhost::AddressField to() const override { return m_summary->to; }
  [[nodiscard]] mailhost::AddressField cc() const override { return m_summary->cc; }
  [[nodiscard]] std::shared_ptr<const mailhost::MessageHeaders> headers() const override {
    return std::make_shared<SummaryHeaders>(m_summary);
  }
  [[nodiscard]] std::uint32_t messageFlags() const override { return m_flags; }
  [[nodiscard]] std::uint32_t libraryID() const override { return m_id; }
  // Ids are counted per library, so the inbox object is compared as well to keep messages of two
  // libraries apart. A message of another class fails the cast and is unequal.
  [[nodiscard]] bool isEqual(const mailhost::Message& other) const override {
    const auto* same = dynamic_cast<const SummaryMessage*>(&other);
    return same && same->m_id == m_id && same->m_inbox == m_inbox;
  }
  // Equal messages have equal ids, so they also have equal hashes.
  [[nodiscard]] std::size_t hash() const override { return m_id; }

 private:
  const std::uint32_t m_id;
  const std::uint32_t m_flags;
  const std::shared_ptr<const maildir::MessageSummary> m_summary;
  const std::shared_ptr<mailhost::MailboxUid> m_inbox;
  const std::shared_ptr<mailhost::MailAccount> m_account;
};

}  // namespace

// The order matters: the account first, then the inbox that points to it, then the link back. The
// account is moved into its member last, since both earlier steps still use the local pointer.
LooseMessageLibrary::LooseMessageLibrary() {
  auto account = std::make_shared<CheckAccount>(std::string(kCheckAccountURL));
  m_inbox = std::make_shared<CheckMailbox>(std::string(kCheckInboxURL), account);
  account->setInbox(m_inbox);
  m_account = std::move(account);
}

LooseMessageLibrary::~LooseMessageLibrary() = default;

mailhost::MessagePtr LooseMessageLibrary::addMessage(const std::string& fileName,
                                                     maildir::MessageSummary summary) {
  // The flags come from the name alone: "boss:2,S" makes a read message.
  const auto flags = maildir::flagWord(maildir::flagLetters(fileName));
  // Each call takes a new id, so the same file added twice gives two messages that are not equal.
  return std::make_shared<SummaryMessage>(m_nextID++, flags, std::move(summary), m_inbox,
                                          m_account);
}

std::shared_ptr<mailhost::MailboxUid> LooseMessageLibrary::inbox() const { return m_inbox; }

std::vector<std::shared_ptr<mailhost::MailAccount>> LooseMessageLibrary::mailAccounts() const {
  return {m_account};
}

// Never null: an unknown URL gets a new account without an inbox. The caller holds its only strong
// pointer, and mailboxes obtained from it lose their account once that pointer is dropped.
std::shared_ptr<mailhost::MailAccount> LooseMessageLibrary::accountWithURLString(
    std::string_view url) const {
  if (url == kCheckAccountURL) return m_account;
  return std::make_shared<CheckAccount>(std::string(url));
}

std::vector<std::shared_ptr<mailhost::MailboxUid>> LooseMessageLibrary::allMailboxUids() const {
  return {m_inbox};
}

// Tells callers not to use classMailboxUidForURL, which throws here whatever the URL; mailboxes
// are found through an account instead.
bool LooseMessageLibrary::accountClassAnswersMailboxUidForURL() const { return false; }

std::shared_ptr<mailhost::MailboxUid> LooseMessageLibrary::classMailboxUidForURL(
    std::string_view) const {
  throw platform::Exception("NSInvalidArgumentException",
                            "+[MailAccount mailboxUidForURL:]: unrecognized selector");
}

// Throws before looking at the arguments, so the output list is left as it was.
void LooseMessageLibrary::copyMessages(const mailhost::MessageList&, const mailhost::MailboxUid&,
                                       bool, bool, bool, mailhost::MessageList*) {
  raiseReadOnly();
}

}  // namespace check_host
