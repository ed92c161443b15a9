#pragma once

// A small mail library for trying rules on loose message files: each file read with the Maildir
// library's header reading (hosts/mail/message_summary.h) becomes a message in the inbox of one
// account, "maildir://check", as if it had just arrived there. A file named like a Maildir cur/
// file ("...:2,S") has the flags of its letters; any other file is unread and unflagged.
//
// Nothing here touches a file after it was read: flag changes, copies and moves raise
// "CheckLibraryReadOnly". Destination lookups answer a mailbox for every URL text, so a copy or
// move shows where it would go even when that account is not configured here; a destination in
// the check inbox itself is that inbox.
//
// Threads: one thread at a time (the command's main thread).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hosts/mail/message_summary.h"
#include "mail/host/mail_library.h"

namespace check_host {

// The account's URL text; conditions on the account compare with it.
inline constexpr std::string_view kCheckAccountURL = "maildir://check";
inline constexpr std::string_view kCheckInboxURL = "maildir://check/INBOX";

class LooseMessageLibrary final : public mailhost::MailLibrary {
 public:
  LooseMessageLibrary();
  ~LooseMessageLibrary() override;
  LooseMessageLibrary(const LooseMessageLibrary&) = delete;
  LooseMessageLibrary& operator=(const LooseMessageLibrary&) = delete;

  // Adds the message read from the file named `fileName` (for its flag letters) as the next
  // message of the inbox, with the next library ID (1, 2, ...).
  mailhost::MessagePtr addMessage(const std::string& fileName, maildir::MessageSummary summary);

  // The inbox of the check account.
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> inbox() const;

  [[nodiscard]] std::vector<std::shared_ptr<mailhost::MailAccount>> mailAccounts() const override;
  // The check account for its URL text; for any other text an account of that URL that has no
  // inbox and answers a mailbox for every URL text.
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> accountWithURLString(
      std::string_view url) const override;
  [[nodiscard]] std::vector<std::shared_ptr<mailhost::MailboxUid>> allMailboxUids() const override;
  [[nodiscard]] bool accountClassAnswersMailboxUidForURL() const override;  // false
  // Raises NSInvalidArgumentException: accounts answer it instead.
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> classMailboxUidForURL(
      std::string_view url) const override;
  // Raises "CheckLibraryReadOnly".
  void copyMessages(const mailhost::MessageList& messages, const mailhost::MailboxUid& mailbox,
                    bool markAsRead, bool deleteOriginals, bool isDeletion,
                    mailhost::MessageList* unsuccessfulOnes) override;

 private:
  std::shared_ptr<mailhost::MailAccount> m_account;
  std::shared_ptr<mailhost::MailboxUid> m_inbox;
  std::uint32_t m_nextID = 1;
};

// Installs a mail library as the process's for its lifetime and puts the previous one back.
class InstalledLibrary {
 public:
  explicit InstalledLibrary(std::shared_ptr<mailhost::MailLibrary> library)
      : m_previous(mailhost::setMailLibrary(std::move(library))) {}
  ~InstalledLibrary() { mailhost::setMailLibrary(std::move(m_previous)); }
  InstalledLibrary(const InstalledLibrary&) = delete;
  InstalledLibrary& operator=(const InstalledLibrary&) = delete;

 private:
  std::shared_ptr<mailhost::MailLibrary> m_previous;
};

}  // namespace check_host
