#pragma once

// A plain in-memory mail library for the benchmarks: messages whose fields are fixed when they are
// made, one account with an inbox and a few folders, and nothing else. Unlike the scripted library
// of the tests (testing/fake_mail_library.h) it takes no lock, records no calls and looks up no
// injected failures, so a figure measured with it is the rule engine's own cost plus the copies
// that the mail library contract asks of any host (texts are answered by value). Accessors answer
// the same handle objects each time, as a real library's cached objects would.
//
// Threads: built on one thread, then only read; never raises.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/host/mail_library.h"

namespace bench {

class BenchAccount;

class BenchMailbox final : public mailhost::MailboxUid {
 public:
  BenchMailbox(std::string url, std::weak_ptr<BenchAccount> account)
      : m_url(std::move(url)), m_account(std::move(account)) {}
  [[nodiscard]] std::string description() const override { return "<mailbox " + m_url + ">"; }
  [[nodiscard]] std::string URLString() const override { return m_url; }
  [[nodiscard]] std::optional<std::string> displayNameUsingSpecialNames() const override {
    return m_url;
  }
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override;
  [[nodiscard]] bool isOutgoingMailboxUid() const override { return false; }
  [[nodiscard]] bool isEqual(const mailhost::MailboxUid& other) const override {
    return this == &other;
  }

 private:
  const std::string m_url;
  const std::weak_ptr<BenchAccount> m_account;
};

class BenchAccount final : public mailhost::MailAccount,
                           public std::enable_shared_from_this<BenchAccount> {
 public:
  explicit BenchAccount(std::string url) : m_url(std::move(url)) {}
  // Adds the inbox and the folders; call once, right after making the account.
  void addMailboxes(const std::vector<std::string>& folderNames) {
    m_inbox = std::make_shared<BenchMailbox>(m_url + "/INBOX", weak_from_this());
    m_mailboxes.push_back(m_inbox);
    for (const auto& name : folderNames) {
      m_mailboxes.push_back(std::make_shared<BenchMailbox>(m_url + "/" + name, weak_from_this()));
    }
  }
  [[nodiscard]] std::shared_ptr<BenchMailbox> mailboxAt(std::size_t index) const {
    return m_mailboxes.at(index);
  }

  [[nodiscard]] std::string description() const override { return "<account " + m_url + ">"; }
  [[nodiscard]] std::string URLString() const override { return m_url; }
  [[nodiscard]] std::optional<std::string> displayName() const override { return m_url; }
  [[nodiscard]] bool isActive() const override { return true; }
  [[nodiscard]] bool isEnabledForDataclass(std::string_view) const override { return true; }
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> primaryMailboxUid() const override {
    return m_inbox;
  }
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailboxUidForURL(
      std::string_view url) const override {
    for (const auto& mailbox : m_mailboxes) {
      if (mailbox->URLString() == url) return mailbox;
    }
    return nullptr;
  }

 private:
  const std::string m_url;
  std::shared_ptr<BenchMailbox> m_inbox;
  std::vector<std::shared_ptr<BenchMailbox>> m_mailboxes;
};

inline std::shared_ptr<mailhost::MailAccount> BenchMailbox::account() const {
  return m_account.lock();
}

class BenchHeaders final : public mailhost::MessageHeaders {
 public:
  explicit BenchHeaders(std::vector<std::pair<std::string, std::string>> headers)
      : m_headers(std::move(headers)) {}
  [[nodiscard]] std::optional<std::vector<std::string>> headersForKey(
      std::string_view key) const override {
    std::vector<std::string> values;
    for (const auto& [name, value] : m_headers) {
      if (equalsIgnoringAsciiCase(name, key)) values.push_back(value);
    }
    if (values.empty()) return std::nullopt;
    return values;
  }

 private:
  static bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  const std::vector<std::pair<std::string, std::string>> m_headers;
};

// The fields of one message, newer generation (lists of senders and recipients).
struct BenchMessageFields {
  std::shared_ptr<BenchAccount> account;
  std::shared_ptr<BenchMailbox> mailbox;
  std::string subject;
  std::vector<std::string> senders;
  std::string senderName;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint32_t flags = 0;
  std::uint32_t libraryID = 0;
};

class BenchMessage final : public mailhost::Message {
 public:
  explicit BenchMessage(BenchMessageFields fields)
      : m_fields(std::move(fields)), m_headers(std::make_shared<BenchHeaders>(m_fields.headers)) {}

  [[nodiscard]] std::string description() const override {
    return "<message " + std::to_string(m_fields.libraryID) + ">";
  }
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailbox() const override {
    return m_fields.mailbox;
  }
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override {
    return m_fields.account;
  }
  [[nodiscard]] std::optional<std::string> subject() const override { return m_fields.subject; }
  [[nodiscard]] std::optional<std::string> senderAddressComment() const override {
    return m_fields.senderName;
  }
  [[nodiscard]] std::optional<std::string> messageID() const override { return std::nullopt; }
  [[nodiscard]] bool answersSenders() const override { return true; }
  [[nodiscard]] std::vector<std::string> senders() const override { return m_fields.senders; }
  [[nodiscard]] std::optional<std::string> sender() const override {
    if (m_fields.senders.empty()) return std::nullopt;
    return m_fields.senders.front();
  }
  [[nodiscard]] mailhost::AddressField to() const override { return m_fields.to; }
  [[nodiscard]] mailhost::AddressField cc() const override { return m_fields.cc; }
  [[nodiscard]] std::shared_ptr<const mailhost::MessageHeaders> headers() const override {
    return m_headers;
  }
  [[nodiscard]] std::uint32_t messageFlags() const override { return m_fields.flags; }
  [[nodiscard]] std::uint32_t libraryID() const override { return m_fields.libraryID; }
  [[nodiscard]] bool isEqual(const mailhost::Message& other) const override {
    return other.libraryID() == m_fields.libraryID;
  }
  [[nodiscard]] std::size_t hash() const override { return m_fields.libraryID; }

 private:
  const BenchMessageFields m_fields;
  const std::shared_ptr<const BenchHeaders> m_headers;
};

// The library: one account, found by its URL text; newer generation.
class BenchLibrary final : public mailhost::MailLibrary {
 public:
  explicit BenchLibrary(std::shared_ptr<BenchAccount> account) : m_account(std::move(account)) {}
  [[nodiscard]] std::vector<std::shared_ptr<mailhost::MailAccount>> mailAccounts() const override {
    return {m_account};
  }
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> accountWithURLString(
      std::string_view url) const override {
    return url == m_account->URLString() ? m_account : nullptr;
  }
  [[nodiscard]] std::vector<std::shared_ptr<mailhost::MailboxUid>> allMailboxUids() const override {
    return {};
  }
  [[nodiscard]] bool accountClassAnswersMailboxUidForURL() const override { return false; }
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> classMailboxUidForURL(
      std::string_view) const override {
    return nullptr;
  }
  void copyMessages(const mailhost::MessageList&, const mailhost::MailboxUid&, bool, bool, bool,
                    mailhost::MessageList*) override {}

 private:
  const std::shared_ptr<BenchAccount> m_account;
};

}  // namespace bench
