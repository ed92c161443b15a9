#pragma once

// The mail host's message library over Maildir stores: the mail library contract of
// mail/host/mail_library.h, plus what the host itself needs (listing a mailbox, the new-mail
// watcher's listing of an inbox's new/ and its taking of arrivals, finding a message by its ID).
//
// Accounts are the Maildir trees of the configuration (maildir_config.h); the tree's root is the
// inbox, its folders are Maildir++ (".Work.Archive", names in modified UTF-7) or plain
// subdirectories ("Work/Archive"). URL texts: "maildir://<account>" for an account,
// "maildir://<account>/INBOX" for its inbox and "maildir://<account>/Work/Archive" for a folder
// (each level percent-encoded, see folder_name.h). The library is of the newer generation:
// messages answer `senders`, `to` and `cc` are lists, accounts answer `mailboxUidForURL:`.
//
// Messages. A message is known by its library ID, which the index keeps across restarts
// (library_index.h); handles for one message are equal (`isEqual`) and hash to the ID. Header
// fields come from the file's header block only (message_summary.h); the parsed fields of recently
// used messages are kept in memory. Flags are the file name's letters: "S" read, "F" flagged, "T"
// deleted; other letters are kept. A handle follows its message through flag renames, moves and
// renames by other programs in the same folder. The library remembers each message it has listed
// (its folder, file name and ID: a few hundred bytes) for its lifetime.
//
// Writing never loses a message: copies are written to the destination's tmp/, flushed, then
// renamed into cur/ under a new unique name with the source's modification time; moves rename
// (or, across file systems, copy, flush and then remove the source). Operations that fail throw
// platform::Exception and leave every message where it was or complete where it went.
// One call is one group: its renames are made first, then each folder it changed is flushed
// once (a destination before the folder its messages came from), and its index changes are one
// transaction. A crash part-way through a group may undo some of its renames, leaving those
// messages where they were before the call, but never loses or doubles one; a message moved to
// another file system is on disk there before its source is removed.
// If the process is stopped part-way (a crash, a kill), the next library opened on the accounts
// recovers: a move across file systems stopped between the copy and the removal is completed
// (its journal in the destination's tmp/ says which file to remove), one stopped before is undone,
// and copies our stopped processes left in tmp/ are removed. A message moved at that moment may
// get a new ID.
//
// Threads: every handle and the library share one lock, so batches may run on the library
// thread while a view reads on another. No call into the library calls out to other code. Two
// threads of the library's own, started and ended with it, read the headers of taken arrivals
// ahead of their batch (summary_prefetcher.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/mail/maildir_config.h"
#include "mail/host/mail_library.h"

namespace maildir {

namespace detail {
class LibraryCore;
struct FolderRef;
}  // namespace detail

class MaildirMailbox final : public mailhost::MailboxUid {
 public:
  // Made by the library.
  MaildirMailbox(std::shared_ptr<detail::LibraryCore> core, const detail::FolderRef& folder);
  ~MaildirMailbox() override;

  [[nodiscard]] std::string description() const override;  // <mailbox maildir://a/Work>
  [[nodiscard]] std::string URLString() const override;
  // "Inbox" for the inbox; the last level's name for a folder.
  [[nodiscard]] std::optional<std::string> displayNameUsingSpecialNames() const override;
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override;
  // True for a top-level folder named "Outbox" (any case).
  [[nodiscard]] bool isOutgoingMailboxUid() const override;
  // The same folder of the same library.
  [[nodiscard]] bool isEqual(const mailhost::MailboxUid& other) const override;

  // The folder's names, one per level; empty for the inbox.
  [[nodiscard]] std::vector<std::string> names() const;
  // The folder holding cur/, new/ and tmp/.
  [[nodiscard]] std::filesystem::path folderPath() const;

 private:
  friend class MaildirLibrary;
  friend class detail::LibraryCore;
  std::shared_ptr<detail::LibraryCore> m_core;
  std::unique_ptr<detail::FolderRef> m_folder;
};

class MaildirAccount final : public mailhost::MailAccount {
 public:
  // Made by the library.
  MaildirAccount(std::shared_ptr<detail::LibraryCore> core, std::size_t index);

  [[nodiscard]] std::string description() const override;  // <account maildir://a>
  [[nodiscard]] std::string URLString() const override;
  [[nodiscard]] std::optional<std::string> displayName() const override;
  [[nodiscard]] bool isActive() const override;
  // True for "com.apple.Dataclass.Mail" only.
  [[nodiscard]] bool isEnabledForDataclass(std::string_view dataclass) const override;
  // Throws "MaildirAccountUnavailable" when the account's root is not a Maildir folder.
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> primaryMailboxUid() const override;
  // The account's existing mailbox with this URL text, or null.
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailboxUidForURL(
      std::string_view url) const override;

  [[nodiscard]] std::string name() const;

 private:
  friend class MaildirLibrary;
  std::shared_ptr<detail::LibraryCore> m_core;
  std::size_t m_index;
};

class MaildirMessage final : public mailhost::Message {
 public:
  // Made by the library.
  MaildirMessage(std::shared_ptr<detail::LibraryCore> core, std::uint32_t id);

  [[nodiscard]] std::string description() const override;  // <message 12 "Hello">
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailbox() const override;
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override;
  [[nodiscard]] std::optional<std::string> subject() const override;
  // The first sender's display name, or its address when it has none.
  [[nodiscard]] std::optional<std::string> senderAddressComment() const override;
  // Without angle brackets.
  [[nodiscard]] std::optional<std::string> messageID() const override;
  [[nodiscard]] bool answersSenders() const override;  // true
  [[nodiscard]] std::vector<std::string> senders() const override;
  [[nodiscard]] std::optional<std::string> sender() const override;
  // Lists (empty when the header is missing).
  [[nodiscard]] mailhost::AddressField to() const override;
  [[nodiscard]] mailhost::AddressField cc() const override;
  // Null when the message file cannot be read.
  [[nodiscard]] std::shared_ptr<const mailhost::MessageHeaders> headers() const override;
  // mailhost::message_flags bits, plus kDeletedFlag for "T".
  [[nodiscard]] std::uint32_t messageFlags() const override;
  [[nodiscard]] std::uint32_t libraryID() const override;
  [[nodiscard]] bool isEqual(const mailhost::Message& other) const override;
  [[nodiscard]] std::size_t hash() const override;

  // The message's file now, or nothing when it can no longer be found.
  [[nodiscard]] std::optional<std::filesystem::path> filePath() const;

 private:
  friend class detail::LibraryCore;
  std::shared_ptr<detail::LibraryCore> m_core;
  std::uint32_t m_id;
};

class MaildirStore final : public mailhost::LibraryStore {
 public:
  // Made by the library.
  explicit MaildirStore(std::shared_ptr<detail::LibraryCore> core);

  [[nodiscard]] std::string description() const override;  // <store maildir>
  // "MessageIsRead" sets or clears "S", "MessageIsFlagged" "F". A true "MessageIsDeleted" moves
  // the message to its account's trash folder (made when missing), keeping its ID, or sets "T"
  // when the account has no trash folder or the message is in it; a false one clears "T".
  // Other names are ignored. A message in new/ moves to cur/. Throws NSInvalidArgumentException,
  // changing nothing, for a message of another library; otherwise each message is done on its
  // own, and the first failure is thrown after the others were done.
  void setFlagsFromDictionary(const mailhost::FlagDictionary& flags,
                              const mailhost::MessageList& messages) override;

 private:
  std::shared_ptr<detail::LibraryCore> m_core;
};

class MaildirLibrary final : public mailhost::MailLibrary {
 public:
  // Opens the index of `config` and takes its accounts. Throws platform::Exception
  // ("MaildirIndexError") when the index cannot be opened. Accounts whose trees are missing are
  // kept: they have no mailboxes until the tree appears.
  explicit MaildirLibrary(MaildirConfig config);
  ~MaildirLibrary() override;
  MaildirLibrary(const MaildirLibrary&) = delete;
  MaildirLibrary& operator=(const MaildirLibrary&) = delete;

  // The contract.
  [[nodiscard]] std::vector<std::shared_ptr<mailhost::MailAccount>> mailAccounts() const override;
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> accountWithURLString(
      std::string_view url) const override;
  // Every account's inbox (when its tree is a Maildir) and then its folders, sorted by their
  // names on disk.
  [[nodiscard]] std::vector<std::shared_ptr<mailhost::MailboxUid>> allMailboxUids() const override;
  [[nodiscard]] bool accountClassAnswersMailboxUidForURL() const override;  // false
  // Throws NSInvalidArgumentException: accounts answer it instead.
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> classMailboxUidForURL(
      std::string_view url) const override;
  // Copies `messages` into `mailbox`'s cur/ under new unique names and new IDs, keeping their
  // flags (adding "S" when `markAsRead`), or moves them when `deleteOriginals` (keeping their
  // IDs; a message already in `mailbox` stays). `isDeletion` changes nothing. Throws
  // NSInvalidArgumentException, changing nothing, for a message or mailbox of another library,
  // and "MaildirFolderMissing" when the mailbox's folder is gone. A message that cannot be copied
  // goes to `unsuccessfulOnes` when given; without it, the first such failure is thrown after the
  // other messages were done.
  void copyMessages(const mailhost::MessageList& messages, const mailhost::MailboxUid& mailbox,
                    bool markAsRead, bool deleteOriginals, bool isDeletion,
                    mailhost::MessageList* unsuccessfulOnes) override;

  // The store that reports batches and sets flags. One object for the library's lifetime.
  [[nodiscard]] std::shared_ptr<MaildirStore> store() const;

  // The mailboxes of `account` (inbox first); empty for an account of another library.
  [[nodiscard]] std::vector<std::shared_ptr<MaildirMailbox>> mailboxesOf(
      const mailhost::MailAccount& account) const;

  // Makes the folder `names` (one per level) in `account`, in the account's layout: Maildir++
  // folders get modified UTF-7 names and their "maildirfolder" file. Answers the existing folder
  // when there is one. Throws "MaildirFolderNameError" for a name that could leave the account
  // (see folderComponentProblem), NSInvalidArgumentException for an account of another library,
  // "MaildirAccountUnavailable" when the account's root is not a Maildir, and
  // "MaildirWriteError" when the folder cannot be made.
  std::shared_ptr<MaildirMailbox> createMailbox(const mailhost::MailAccount& account,
                                                const std::vector<std::string>& names);

  // The messages of `mailbox` (cur/ and new/), ordered by file name; empty for a missing folder
  // or a mailbox of another library. The folder is read without the library's lock, which is
  // then taken for a few hundred files at a time, so batches run between the parts of a long
  // listing. The last listing of each folder is kept and answered again while its cur/ and new/
  // keep their modification times (and those are some seconds old) and the library has not
  // renamed anything in it since.
  [[nodiscard]] std::vector<std::shared_ptr<MaildirMessage>> messagesIn(
      const mailhost::MailboxUid& mailbox) const;

  // The messages in `mailbox`'s new/ only, ordered by file name: the arrivals not yet taken.
  // Read and kept as messagesIn is.
  [[nodiscard]] std::vector<std::shared_ptr<MaildirMessage>> newMessages(
      const mailhost::MailboxUid& mailbox) const;

  // Moves an arrival from new/ to cur/ (":2," and the flags it had, if any), keeping its ID;
  // does nothing for a message already in cur/. The rename is flushed with the next flag change,
  // copy or move, or by flushChanges(): a crash before that may leave the message in new/ again.
  // Throws "MaildirMessageMissing" when its file is gone and NSInvalidArgumentException for a
  // message of another library.
  void takeNewMessage(const mailhost::Message& message);

  // Flushes the folders that takes changed since the last flag change, copy or move, so those
  // renames survive a crash (the library does it when it ends, too). Throws "MaildirWriteError"
  // when a folder cannot be flushed.
  void flushChanges();

  // The message with this ID, or null when no message has it or its file is gone.
  [[nodiscard]] std::shared_ptr<MaildirMessage> messageWithLibraryID(std::uint32_t id) const;

 private:
  std::shared_ptr<detail::LibraryCore> m_core;
  std::shared_ptr<MaildirStore> m_store;
};

}  // namespace maildir
