/*
 * Exercises MaildirLibrary from outside, against real Maildir folders that each test builds under
 * a temporary account. A test delivers files, opens a library on them, takes message handles from
 * a listing, acts through the library or its store, and then checks both the handles and the files
 * on disk. Libraries opened on the same configuration share one index, which is how the restart
 * tests find the IDs given out before. The last tests use a fixture that sets directory times
 * back, because whether a listing is kept and used again depends on those times. Two tests run a
 * second thread that reads while the main thread renames and moves.
 */
#include "hosts/mail/maildir_library.h"

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "hosts/mail/library_index.h"
#include "hosts/mail/maildir_name.h"
#include "hosts/mail/maildir_test_support.h"
#include "platform/exception.h"
#include "testing/fake_mail_library.h"

namespace {

using namespace maildir;
using maildir_testing::kHelloMessage;
using maildir_testing::MaildirTest;
using namespace maildir_testing;
namespace fs = std::filesystem;

// Has no ":2," part, so it can be delivered to new/ as it stands; tests append ":2," and letters
// to make a name for cur/.
constexpr const char* kUnique = "1600000000.M1P1Q1.host";

// Parses only the last path component, so names can be compared across folders. Flag letters take
// no part in the comparison.
std::string uniqueOf(const fs::path& path) {
  return parseFileName(path.filename().string()).unique;
}

// Expects the one message file of `folder`/cur to be a copy of `original` under a new unique name:
// the same bytes, the same modification time, and no synchroniser part. Answers its path.
fs::path expectFreshCopyIn(const fs::path& folder, const std::string& originalContent,
                           long originalMtime, const std::string& originalUnique) {
  const auto files = maildir_testing::filesIn(folder / "cur");
  EXPECT_EQ(files.size(), 1u);
  // The size check above doesn't stop the function, and front() on an empty list would be
  // undefined, so leave with an empty path. ASSERT_EQ can't be used here because it returns void.
  if (files.size() != 1) return {};
  const fs::path path = folder / "cur" / files.front();
  EXPECT_EQ(maildir_testing::contentOf(path), originalContent);
  EXPECT_EQ(maildir_testing::mtimeOf(path), originalMtime);
  EXPECT_NE(uniqueOf(path), originalUnique);
  // A source such as "...,U=17:2,Sa" carries a number that belongs to that one file in its old
  // folder, so a copy has to start without it.
  EXPECT_EQ(files.front().find(",U="), std::string::npos) << files.front();
  // A copy is written in tmp/ before it gets its final name; a file left there would mean it was
  // never finished or cleaned up.
  EXPECT_TRUE(maildir_testing::filesIn(folder / "tmp").empty());
  return path;
}

TEST_F(MaildirTest, MessageFieldsComeFromTheHeaders) {
  deliver(work(), "new", kUnique);
  MaildirLibrary library(configWithWork());
  const auto messages = library.messagesIn(*library.mailAccounts().front()->primaryMailboxUid());
  ASSERT_EQ(messages.size(), 1u);
  const MaildirMessage& message = *messages.front();
  EXPECT_EQ(message.subject(), "Hello wörld");
  EXPECT_EQ(message.senders(), std::vector<std::string>{"Ann Example <ann@example.com>"});
  EXPECT_EQ(message.sender(), "Ann Example <ann@example.com>");
  EXPECT_EQ(message.senderAddressComment(), "Ann Example");
  // Two recipients have to come out as two entries, in the order of the header.
  EXPECT_EQ(message.to(), mailhost::AddressField(std::vector<std::string>{"Bob <bob@example.com>",
                                                                          "carol@example.com"}));
  // The comma inside the quoted name must not split the address: "Doe, Dan" stays one entry, not
  // two.
  EXPECT_EQ(message.cc(),
            mailhost::AddressField(std::vector<std::string>{"\"Doe, Dan\" <dan@example.com>"}));
  // The ID is expected bare, without the angle brackets that surround it in a mail header.
  EXPECT_EQ(message.messageID(), "hello@example.com");
  ASSERT_NE(message.headers(), nullptr);
  // A header that occurs twice gives both values in order. One that doesn't occur gives nullopt,
  // not an empty list.
  EXPECT_EQ(message.headers()->headersForKey("x-label"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(message.headers()->headersForKey("X-Missing"), std::nullopt);
  // The expected text is built from the message's own ID because the index hands out the number,
  // and the test doesn't fix it.
  EXPECT_EQ(message.description(),
            "<message " + std::to_string(message.libraryID()) + " \"Hello wörld\">");
  EXPECT_EQ(message.mailbox()->URLString(), "maildir://work/INBOX");
  EXPECT_EQ(message.account()->URLString(), "maildir://work");
}

TEST_F(MaildirTest, HandlesOfOneMessageAreEqualAndHashToTheID) {
  // Two messages are needed so that inequality can be tested inside one library as well as between
  // two.
  deliver(work(), "cur", std::string(kUnique) + ":2,");
  deliver(work(), "cur", "1600000001.M1P1Q1.host:2,S");
  MaildirLibrary library(configWithWork());
  const auto inbox = library.mailAccounts().front()->primaryMailboxUid();
  // List twice on purpose: equality must hold between handles from separate listings, whether or
  // not the library hands out the same object.
  const auto first = library.messagesIn(*inbox);
  const auto second = library.messagesIn(*inbox);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0]->isEqual(*second[0]));
  EXPECT_FALSE(first[0]->isEqual(*second[1]));
  EXPECT_EQ(first[0]->hash(), first[0]->libraryID());
  EXPECT_NE(first[0]->libraryID(), first[1]->libraryID());
  const auto again = library.messageWithLibraryID(first[1]->libraryID());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isEqual(*first[1]));

  // The same folder read by another library object is another library's message.
  MaildirLibrary other(configWithWork());
  // Both libraries use the same index, so the IDs alone can't tell these messages apart; equality
  // has to take the library into account too.
  const auto foreign = other.messagesIn(*other.mailAccounts().front()->primaryMailboxUid());
  EXPECT_FALSE(first[0]->isEqual(*foreign[0]));
}

TEST_F(MaildirTest, FlagChangesRenameTheFileKeepingItsUniqueNameAndID) {
  // One row per flag change. The file name serves both to deliver the message and to find its
  // handle; the expected path is relative to the account's folder, and the expected word is the
  // whole flag word, not just the changed bit.
  struct Case {
    const char* name;
    const char* sub;
    const char* file;
    mailhost::FlagDictionary flags;
    const char* expectedFile;
    std::uint32_t expectedWord;
  };
  const std::uint32_t read = mailhost::message_flags::kRead;
  const std::uint32_t flagged = mailhost::message_flags::kFlagged;
  // Letters are kept in ASCII order, capitals before keywords: "S" plus flagged gives "FS", and
  // "Sab" gives "FSab". Letters without a bit in the word survive too: "FRS" made unread becomes
  // "FR", while the word holds just kFlagged.
  const Case cases[] = {
      {"read moves a new message to cur",
       "new",
       "u1",
       {{"MessageIsRead", true}},
       "cur/u1:2,S",
       read},
      {"flagged joins in ASCII order",
       "cur",
       "u2:2,S",
       {{"MessageIsFlagged", true}},
       "cur/u2:2,FS",
       read | flagged},
      {"unread keeps the other letters",
       "cur",
       "u3:2,FRS",
       {{"MessageIsRead", false}},
       "cur/u3:2,FR",
       flagged},
      {"keywords are kept",
       "cur",
       "u4:2,Sab",
       {{"MessageIsFlagged", true}},
       "cur/u4:2,FSab",
       read | flagged},
      {"both at once",
       "cur",
       "u5:2,",
       {{"MessageIsRead", true}, {"MessageIsFlagged", true}},
       "cur/u5:2,FS",
       read | flagged},
      {"deleted without trash marks it",
       "cur",
       "u6:2,S",
       {{"MessageIsDeleted", true}, {"MessageIsRead", true}},
       "cur/u6:2,ST",
       read | kDeletedFlag},
      {"undeleted clears the mark",
       "cur",
       "u7:2,ST",
       {{"MessageIsDeleted", false}},
       "cur/u7:2,S",
       read},
      {"unknown names are ignored",
       "cur",
       "u8:2,F",
       {{"MessageIsAnswered", true}},
       "cur/u8:2,F",
       flagged},
      {"synchroniser part stays",
       "cur",
       "u9,U=4:2,",
       {{"MessageIsRead", true}},
       "cur/u9,U=4:2,S",
       read},
  };
  // Deliver every row before the library opens, so that one listing yields the handles for all of
  // them.
  for (const Case& c : cases) deliver(work(), c.sub, c.file);
  MaildirLibrary library(configWithWork());
  const auto messages = library.messagesIn(*library.mailAccounts().front()->primaryMailboxUid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<MaildirMessage> message;
    for (const auto& candidate : messages) {
      // Matching by the original name works during the loop because each row renames its own file
      // alone, and no new name equals the original name of a later row.
      if (candidate->filePath()->filename() == c.file) message = candidate;
    }
    ASSERT_NE(message, nullptr);
    // Taken before the change, so that the comparison below would notice a rename being treated as
    // a new message.
    const std::uint32_t id = message->libraryID();
    library.store()->setFlagsFromDictionary(c.flags, {message});
    EXPECT_TRUE(fs::exists(work() / c.expectedFile));
    // The handle obtained before the rename must show the new flags without a new listing.
    EXPECT_EQ(message->messageFlags(), c.expectedWord);
    EXPECT_EQ(message->libraryID(), id);
    ASSERT_NE(library.messageWithLibraryID(id), nullptr);
    // The lookup by ID must lead to the new name as well; otherwise later operations on the
    // message would look for a file that no longer exists.
    EXPECT_EQ(library.messageWithLibraryID(id)->filePath(), work() / c.expectedFile);
  }
  // One row starts in new/, and marking it read must move it out rather than leave a second file
  // behind.
  EXPECT_EQ(filesIn(work() / "new"), std::vector<std::string>{});
}

TEST_F(MaildirTest, CopiesAreFreshFilesWithTheSameBytesAndTime) {
  // The modification time lies far in the past, so a copy that simply got the current time would
  // fail the check. The name has both a synchroniser part and a keyword letter, of which the copy
  // keeps just the letter.
  const fs::path original =
      deliver(work(), "cur", std::string(kUnique) + ",U=17:2,Sa", kHelloMessage, 1500000000);
  makeMaildir(work() / ".Archive");
  MaildirLibrary library(configWithWork());
  const auto account = library.mailAccounts().front();
  const auto archive = account->mailboxUidForURL("maildir://work/Archive");
  ASSERT_NE(archive, nullptr);
  const auto message = library.messagesIn(*account->primaryMailboxUid()).front();

  // With nullptr for the list of unsuccessful messages, a failure would arrive here as an
  // exception and end the test.
  library.copyMessages({message}, *archive, /*markAsRead=*/false, /*deleteOriginals=*/false, false,
                       nullptr);
  const fs::path copy =
      expectFreshCopyIn(work() / ".Archive", kHelloMessage, 1500000000, uniqueOf(original));
  EXPECT_EQ(flagLetters(copy.filename().string()), "Sa");
  EXPECT_EQ(contentOf(original), kHelloMessage);  // The source stays.
  const auto copies = library.messagesIn(*archive);
  ASSERT_EQ(copies.size(), 1u);
  // Unlike a move, a copy is a message of its own and needs its own ID; sharing one would make a
  // lookup by ID ambiguous.
  EXPECT_NE(copies.front()->libraryID(), message->libraryID());
  EXPECT_EQ(copies.front()->subject(), "Hello wörld");
  EXPECT_TRUE(copies.front()->mailbox()->isEqual(*archive));
}

TEST_F(MaildirTest, CopyMarkedAsReadGainsTheSeenLetter) {
  deliver(work(), "new", kUnique);
  makeMaildir(work() / ".Archive");
  MaildirLibrary library(configWithWork());
  const auto account = library.mailAccounts().front();
  const auto message = library.messagesIn(*account->primaryMailboxUid()).front();
  // The source name has no flag part at all, so the copy has to gain the whole ":2,S", and it
  // belongs in cur/ although its source lies in new/.
  library.copyMessages({message}, *account->mailboxUidForURL("maildir://work/Archive"), true, false,
                       false, nullptr);
  const auto files = filesIn(work() / ".Archive/cur");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(flagLetters(files.front()), "S");
  EXPECT_EQ(message->messageFlags(), 0u);  // The original is unchanged, still in new/.
  EXPECT_EQ(filesIn(work() / "new"), std::vector<std::string>{kUnique});
}

TEST_F(MaildirTest, MovesKeepTheIDAndTheBytesUnderANewName) {
  const fs::path original =
      deliver(work(), "cur", std::string(kUnique) + ",U=3:2,F", kHelloMessage, 1400000000);
  makeMaildir(work() / ".Archive");
  const auto config = configWithWork();
  // Declared outside the block because it has to outlive the first library and be looked up in the
  // second.
  std::uint32_t id = 0;
  {
    // The block ends this library's life before the second one opens the same index, as a restart
    // of the program would.
    MaildirLibrary library(config);
    const auto account = library.mailAccounts().front();
    const auto archive = account->mailboxUidForURL("maildir://work/Archive");
    const auto message = library.messagesIn(*account->primaryMailboxUid()).front();
    id = message->libraryID();
    library.copyMessages({message}, *archive, false, /*deleteOriginals=*/true, false, nullptr);
    EXPECT_FALSE(fs::exists(original));
    // A move gives the file a new unique name as well, so it passes the same checks as a copy;
    // what sets it apart is that the source is gone and the ID stays.
    const fs::path moved =
        expectFreshCopyIn(work() / ".Archive", kHelloMessage, 1400000000, uniqueOf(original));
    EXPECT_EQ(flagLetters(moved.filename().string()), "F");
    EXPECT_TRUE(message->mailbox()->isEqual(*archive));
    // The handle follows its message: the caller doesn't need to list the destination to go on
    // using it.
    EXPECT_EQ(message->filePath(), moved);
    EXPECT_EQ(library.messagesIn(*archive).front()->libraryID(), id);
    // Moving to where it already is changes nothing.
    library.copyMessages({message}, *archive, false, true, false, nullptr);
    // Without a special case, a move into the same folder would pick another unique name and
    // rename the file for nothing.
    EXPECT_EQ(message->filePath(), moved);
  }
  // After a restart the ID still finds the moved message.
  MaildirLibrary reopened(config);
  // The reopened library hasn't listed any folder yet, so the ID has to lead to the new folder
  // through what the first library stored.
  const auto found = reopened.messageWithLibraryID(id);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->mailbox()->URLString(), "maildir://work/Archive");
  EXPECT_EQ(found->subject(), "Hello wörld");
}

TEST_F(MaildirTest, MovesAcrossFileSystemsCopyThenRemove) {
  const fs::path shm = "/dev/shm";
  struct stat here {
  }, there{};
  // A plain rename can't cross file systems, so the test means something only when the two device
  // numbers differ. It is also skipped where /dev/shm is missing or can't be written.
  if (::stat(root().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev || ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/shm on another file system";
  }
  // The process ID keeps test runs going on at the same time out of each other's folder.
  const fs::path otherRoot = shm / ("quillsort-maildir-" + std::to_string(::getpid()));
  auto config = configWithWork();
  AccountConfig other;
  other.name = "other";
  other.path = makeMaildir(otherRoot);
  config.accounts.push_back(other);
  const fs::path original =
      deliver(work(), "cur", std::string(kUnique) + ":2,S", kHelloMessage, 1300000000);
  {
    MaildirLibrary library(config);
    // Accounts come in the order of the configuration: 0 is the work account, 1 the one added
    // above.
    const auto message =
        library.messagesIn(*library.mailAccounts()[0]->primaryMailboxUid()).front();
    const auto inbox = library.mailAccounts()[1]->primaryMailboxUid();
    library.copyMessages({message}, *inbox, false, true, false, nullptr);
    EXPECT_FALSE(fs::exists(original));
    expectFreshCopyIn(otherRoot, kHelloMessage, 1300000000, uniqueOf(original));
    EXPECT_EQ(message->account()->URLString(), "maildir://other");
  }
  // This folder lies outside the test's own root, so it is removed here, after the block has
  // closed the library that uses it.
  fs::remove_all(otherRoot);
}

TEST_F(MaildirTest, FailedCopiesLeaveNothingHalfWrittenAndTheSourceInPlace) {
  const fs::path original = deliver(work(), "cur", std::string(kUnique) + ":2,");
  const fs::path gone = deliver(work(), "cur", "1600000009.M1P1Q1.host:2,");
  makeMaildir(work() / ".Broken");
  // A destination without tmp/ cannot take a copy.
  fs::remove_all(work() / ".Broken/tmp");
  MaildirLibrary library(configWithWork());
  const auto account = library.mailAccounts().front();
  const auto broken = account->mailboxUidForURL("maildir://work/Broken");
  ASSERT_NE(broken, nullptr);
  // The later steps rely on the listing following the names: messages[0] is the file that stays,
  // and messages[1] the one removed further down.
  const auto messages = library.messagesIn(*account->primaryMailboxUid());
  ASSERT_EQ(messages.size(), 2u);
  // The last argument decides how a failure is reported: with nullptr it is thrown, with a list
  // the message is added to it and the call returns normally.
  EXPECT_THROW(library.copyMessages({messages[0]}, *broken, false, false, false, nullptr),
               platform::Exception);
  mailhost::MessageList unsuccessful;
  library.copyMessages({messages[0]}, *broken, false, false, false, &unsuccessful);
  ASSERT_EQ(unsuccessful.size(), 1u);
  EXPECT_TRUE(unsuccessful.front()->isEqual(*messages[0]));
  EXPECT_EQ(contentOf(original), kHelloMessage);
  EXPECT_TRUE(filesIn(work() / ".Broken/cur").empty());

  // A move needs no tmp/ on one file system, but a message whose file is gone cannot move; the
  // others still do.
  fs::remove(gone);
  unsuccessful.clear();
  // The vanished message comes first on purpose, so the second can only arrive if the loop goes on
  // after a failure.
  library.copyMessages({messages[1], messages[0]}, *broken, false, true, false, &unsuccessful);
  ASSERT_EQ(unsuccessful.size(), 1u);
  EXPECT_TRUE(unsuccessful.front()->isEqual(*messages[1]));
  EXPECT_EQ(filesIn(work() / ".Broken/cur").size(), 1u);

  // A folder that is gone is refused as a whole.
  fs::remove_all(work() / ".Broken");
  EXPECT_THROW(library.copyMessages({messages[0]}, *broken, false, false, false, nullptr),
               platform::Exception);
}

TEST_F(MaildirTest, DeletingMovesToTrashWhenTheAccountHasOne) {
  deliver(work(), "new", kUnique);
  deliver(work(), "cur", "1600000002.M1P1Q1.host:2,");
  MaildirLibrary library(configWithWork({"Trash"}));
  const auto account = library.mailAccounts().front();
  const auto messages = library.messagesIn(*account->primaryMailboxUid());
  ASSERT_EQ(messages.size(), 2u);
  // Deletion arrives together with the read flag in one dictionary, and both have to take effect
  // whether the message is moved or marked.
  const mailhost::FlagDictionary deletion = {{"MessageIsDeleted", true}, {"MessageIsRead", true}};
  library.store()->setFlagsFromDictionary(deletion, {messages[0]});

  // The trash folder is made with its maildirfolder file, and the message moves into it read.
  EXPECT_TRUE(fs::exists(work() / ".Trash/maildirfolder"));
  const auto trash = account->mailboxUidForURL("maildir://work/Trash");
  ASSERT_NE(trash, nullptr);
  EXPECT_TRUE(messages[0]->mailbox()->isEqual(*trash));
  // The move to the trash takes the place of the deleted mark, so the word holds just kRead. The
  // mark appears only in the second deletion below.
  EXPECT_EQ(messages[0]->messageFlags(), mailhost::message_flags::kRead);
  EXPECT_EQ(library.messagesIn(*trash).size(), 1u);
  // The inbox started with two messages; one each here and in the trash shows that the message was
  // moved, not copied.
  EXPECT_EQ(library.messagesIn(*account->primaryMailboxUid()).size(), 1u);

  // Deleting what is already in the trash marks it deleted there.
  library.store()->setFlagsFromDictionary(deletion, {messages[0]});
  EXPECT_TRUE(messages[0]->mailbox()->isEqual(*trash));
  EXPECT_EQ(messages[0]->messageFlags(), mailhost::message_flags::kRead | kDeletedFlag);
}

TEST_F(MaildirTest, OneMissingMessageDoesNotStopTheOthersFlags) {
  const fs::path gone = deliver(work(), "cur", "1600000001.M1P1Q1.host:2,");
  const fs::path kept = deliver(work(), "cur", "1600000002.M1P1Q1.host:2,");
  MaildirLibrary library(configWithWork());
  // Handles are taken while both files exist; the removal below then leaves one that points at
  // nothing.
  const auto messages = library.messagesIn(*library.mailAccounts().front()->primaryMailboxUid());
  fs::remove(gone);
  // The exception still reaches the caller, but only after the remaining messages have been dealt
  // with, so a throw doesn't mean that nothing changed.
  EXPECT_THROW(library.store()->setFlagsFromDictionary({{"MessageIsRead", true}},
                                                       {messages.begin(), messages.end()}),
               platform::Exception);
  // The kept name already ends in ":2,", so adding the seen letter makes it ":2,S".
  EXPECT_TRUE(fs::exists(kept.string() + "S"));
}

// Given a move of three messages whose middle one has vanished, expect the other two moved and
// still found by their IDs in the destination after a restart: the failure must not undo their
// part of the call's one index transaction.
TEST_F(MaildirTest, AFailedMessageKeepsTheRestOfItsMoveAcrossARestart) {
  deliver(work(), "cur", "1600000001.M1P1Q1.host:2,");
  const fs::path gone = deliver(work(), "cur", "1600000002.M1P1Q1.host:2,");
  deliver(work(), "cur", "1600000003.M1P1Q1.host:2,");
  makeMaildir(work() / ".Archive");
  const auto config = configWithWork();
  std::vector<std::uint32_t> ids;
  {
    MaildirLibrary library(config);
    const auto account = library.mailAccounts().front();
    const auto messages = library.messagesIn(*account->primaryMailboxUid());
    // IDs are noted before the file is removed and kept outside the block, to be looked up after
    // the restart.
    for (const auto& message : messages) ids.push_back(message->libraryID());
    fs::remove(gone);
    EXPECT_THROW(library.copyMessages({messages.begin(), messages.end()},
                                      *account->mailboxUidForURL("maildir://work/Archive"), false,
                                      true, false, nullptr),
                 platform::Exception);
  }
  ASSERT_EQ(ids.size(), 3u);
  // Checks the files apart from the index: both moves happened on disk, whatever the index
  // recorded.
  EXPECT_EQ(filesIn(work() / ".Archive/cur").size(), 2u);
  MaildirLibrary reopened(config);
  const auto archive = reopened.mailAccounts().front()->mailboxUidForURL("maildir://work/Archive");
  // Skips ids[1], the vanished message, about which the test makes no claim.
  for (const std::uint32_t id : {ids[0], ids[2]}) {
    const auto message = reopened.messageWithLibraryID(id);
    ASSERT_NE(message, nullptr) << id;
    EXPECT_TRUE(message->mailbox()->isEqual(*archive)) << id;
  }
}

TEST_F(MaildirTest, HandlesOfAnotherLibraryAreRefusedWithoutChanges) {
  deliver(work(), "cur", std::string(kUnique) + ":2,");
  makeMaildir(work() / ".Archive");
  MaildirLibrary library(configWithWork());
  const auto account = library.mailAccounts().front();
  const auto archive = account->mailboxUidForURL("maildir://work/Archive");
  const auto ours = library.messagesIn(*account->primaryMailboxUid()).front();
  testing_support::FakeMailLibrary fake;
  fake.addAccount("imap://a");
  const auto theirs = fake.addMessage({.subject = "x"});
  const auto fakeBox = fake.account("imap://a")->addMailbox("imap://a/X");

  // Expects a platform::Exception with exactly this name. A call that returns normally is recorded
  // as a failure, and an exception of another type escapes and fails the test.
  const auto expectInvalid = [](const auto& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& error) {
      EXPECT_EQ(error.name(), "NSInvalidArgumentException");
    }
  };
  expectInvalid([&] {
    // Our own message stands first, so a check made one message at a time would already have
    // changed it before meeting the foreign one. The whole list has to be checked before anything
    // is touched.
    library.store()->setFlagsFromDictionary({{"MessageIsRead", true}}, {ours, theirs});
  });
  expectInvalid([&] {
    library.copyMessages({ours, theirs}, *archive, false, false, false, nullptr);
  });
  // Here the message is ours and the destination is foreign, which must be refused in the same
  // way.
  expectInvalid([&] { library.copyMessages({ours}, *fakeBox, false, false, false, nullptr); });
  EXPECT_EQ(ours->messageFlags(), 0u);
  EXPECT_TRUE(filesIn(work() / ".Archive/cur").empty());
}

TEST_F(MaildirTest, IDsSurviveRestartsAndRenamesByOtherPrograms) {
  deliver(work(), "new", "1600000001.M1P1Q1.host");
  deliver(work(), "cur", "1600000002.M1P1Q1.host,U=5:2,");
  deliver(work(), "cur", "1600000003.M1P1Q1.host:2,");
  const auto config = configWithWork();
  std::vector<std::uint32_t> ids;
  {
    MaildirLibrary library(config);
    for (const auto& message :
         library.messagesIn(*library.mailAccounts().front()->primaryMailboxUid())) {
      ids.push_back(message->libraryID());
    }
  }
  ASSERT_EQ(ids.size(), 3u);
  // Meanwhile another program takes the new message, a synchroniser renumbers one, and a third
  // changes flags.
  fs::rename(work() / "new/1600000001.M1P1Q1.host", work() / "cur/1600000001.M1P1Q1.host:2,S");
  fs::rename(work() / "cur/1600000002.M1P1Q1.host,U=5:2,",
             work() / "cur/1600000002.M1P1Q1.host,U=9:2,F");
  fs::rename(work() / "cur/1600000003.M1P1Q1.host:2,", work() / "cur/1600000003.M1P1Q1.host:2,T");
  deliver(work(), "new", "1600000004.M1P1Q1.host");

  MaildirLibrary reopened(config);
  // Found by ID before any listing, through the index.
  const auto byID = reopened.messageWithLibraryID(ids[2]);
  ASSERT_NE(byID, nullptr);
  EXPECT_EQ(byID->messageFlags(), kDeletedFlag);
  std::vector<std::uint32_t> again;
  for (const auto& message :
       reopened.messagesIn(*reopened.mailAccounts().front()->primaryMailboxUid())) {
    again.push_back(message->libraryID());
  }
  ASSERT_EQ(again.size(), 4u);
  // The three old messages keep their IDs and order, and the arrival follows them.
  EXPECT_EQ(std::vector<std::uint32_t>(again.begin(), again.begin() + 3), ids);
  // A new message gets a number above those already given out, so an old ID can't come to mean a
  // different message.
  EXPECT_GT(again[3], *std::max_element(ids.begin(), ids.end()));
  EXPECT_EQ(reopened.messageWithLibraryID(999), nullptr);
}

TEST_F(MaildirTest, IndexEntriesLeadingOutsideTheFolderAreIgnored) {
  // Placed beside the account's folder rather than inside it: from the account,
  // "cur/../../outside:2," leads up twice and ends exactly at this file.
  const fs::path outside = deliver(root(), "", "outside:2,");
  const auto config = configWithWork();
  std::uint32_t id = 0;
  {
    // Writes the entry straight into the index, then closes it before the library opens the same
    // one.
    LibraryIndex index(config.indexPath);
    id = index.idFor("maildir://work/INBOX", "outside", "cur/../../outside:2,");
  }
  MaildirLibrary library(config);
  // The file exists at the recorded path, so null here comes from the path leaving the folder and
  // not from a missing file.
  EXPECT_EQ(library.messageWithLibraryID(id), nullptr);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(MaildirTest, ArrivalsAreListedFromNewAndTakenIntoCur) {
  deliver(work(), "new", "1600000001.M1P1Q1.host");
  deliver(work(), "new", "1600000002.M1P1Q1.host:2,S");  // Some agents deliver with flags.
  deliver(work(), "cur", "1600000003.M1P1Q1.host:2,");
  MaildirLibrary library(configWithWork());
  const auto inbox = library.mailAccounts().front()->primaryMailboxUid();
  // Only the files in new/ count as arrivals, even one that already carries a seen letter; the
  // message in cur/ is left out.
  const auto arrivals = library.newMessages(*inbox);
  ASSERT_EQ(arrivals.size(), 2u);
  const std::uint32_t id = arrivals[0]->libraryID();
  for (const auto& arrival : arrivals) library.takeNewMessage(*arrival);
  EXPECT_TRUE(library.newMessages(*inbox).empty());
  // A name without a flag part gains an empty ":2,", while one that was delivered with letters
  // keeps them and doesn't get a second part.
  EXPECT_EQ(filesIn(work() / "cur"),
            (std::vector<std::string>{"1600000001.M1P1Q1.host:2,", "1600000002.M1P1Q1.host:2,S",
                                      "1600000003.M1P1Q1.host:2,"}));
  EXPECT_EQ(arrivals[0]->libraryID(), id);
  EXPECT_EQ(arrivals[1]->messageFlags(), mailhost::message_flags::kRead);
  // Taking a message that is in cur/ already changes nothing.
  library.takeNewMessage(*arrivals[0]);
  EXPECT_EQ(library.messagesIn(*inbox).size(), 3u);
  fs::remove(work() / "cur/1600000001.M1P1Q1.host:2,");
  // With its file gone, the message can't be mistaken for one already taken, so the call has to
  // throw rather than do nothing.
  EXPECT_THROW(library.takeNewMessage(*arrivals[0]), platform::Exception);
}

// Given a batch thread that keeps changing flags and moving a message back and forth while a
// view thread reads it, expect every read to see a consistent message and nothing to be lost.
TEST_F(MaildirTest, ReadersOnAnotherThreadSeeConsistentMessages) {
  deliver(work(), "cur", std::string(kUnique) + ":2,");
  makeMaildir(work() / ".Archive");
  MaildirLibrary library(configWithWork());
  const auto account = library.mailAccounts().front();
  const auto inbox = account->primaryMailboxUid();
  const auto archive = account->mailboxUidForURL("maildir://work/Archive");
  const auto message = library.messagesIn(*inbox).front();
  std::atomic<bool> done{false};
  // Uses the same handle that the main thread changes, so both the handle and the library's lookup
  // are read during renames.
  std::thread reader([&] {
    while (!done) {
      EXPECT_EQ(message->subject(), "Hello wörld");
      const auto url = message->mailbox()->URLString();
      EXPECT_TRUE(url == "maildir://work/INBOX" || url == "maildir://work/Archive") << url;
      // Nothing but the read bit is ever changed here, so any other bit would mean a flag word
      // caught half-way or taken from elsewhere.
      EXPECT_EQ(message->messageFlags() & ~mailhost::message_flags::kRead, 0u);
      (void)library.messageWithLibraryID(message->libraryID());
    }
  });
  for (int i = 0; i < 100; ++i) {
    library.store()->setFlagsFromDictionary({{"MessageIsRead", i % 2 == 0}}, {message});
    // Even rounds mark read and move to the archive; odd rounds mark unread and move back. Each
    // move therefore starts from the other folder and really renames the file.
    library.copyMessages({message}, i % 2 == 0 ? *archive : *inbox, false, true, false, nullptr);
  }
  done = true;
  // Joined before the counts below and before the library goes out of scope, since the thread uses
  // it until it sees the flag.
  reader.join();
  // The two folders together must hold one message: zero would be a loss, two a move that left its
  // source behind.
  EXPECT_EQ(library.messagesIn(*inbox).size() + library.messagesIn(*archive).size(), 1u);
}

// What a listing says: each message's ID and file name, in order.
using Listed = std::vector<std::pair<std::uint32_t, std::string>>;

Listed listed(const std::vector<std::shared_ptr<MaildirMessage>>& messages) {
  Listed out;
  for (const auto& message : messages) {
    const auto path = message->filePath();
    out.emplace_back(message->libraryID(), path ? path->filename().string() : "(gone)");
  }
  return out;
}

// Keeps the nanoseconds: a time put back in whole seconds would differ from the one the library
// saw and look like a change.
timespec modificationTimeOf(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mtim;
}

void setModificationTime(const fs::path& path, timespec time) {
  // The call takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {time, time};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A Maildir whose cur/ and new/ were last changed an hour ago, so that its listing is kept, with
// the checks that a kept listing is the one a library opened afresh would give.
class MaildirListingTest : public MaildirTest {
 protected:
  void SetUp() override {
    MaildirTest::SetUp();
    makeMaildir(work() / ".Archive");
    deliver(work(), "cur", "1600000001.M1P1Q1.host:2,S");
    deliver(work(), "cur", "1600000002.M1P1Q1.host:2,");
    deliver(work(), "new", "1600000003.M1P1Q1.host");
    m_library = std::make_unique<MaildirLibrary>(configWithWork());
    m_inbox = m_library->mailAccounts().front()->primaryMailboxUid();
    // Comes last because each delivery sets the directory's time to now, which would keep the
    // listing from being reused.
    age();
  }

  void age() {
    // An hour is far beyond the coarseness of directory times, so a listing made now can be
    // trusted until the time changes.
    const timespec hourAgo{::time(nullptr) - 3600, 0};
    for (const char* sub : {"cur", "new"}) setModificationTime(work() / sub, hourAgo);
  }

  [[nodiscard]] Listed all() const { return listed(m_library->messagesIn(*m_inbox)); }
  [[nodiscard]] Listed arrivals() const { return listed(m_library->newMessages(*m_inbox)); }

  // Expects this library's listings of the inbox to be those of a library opened now.
  void expectListingsAsOpenedAfresh() const {
    // A library opened now has no earlier listing to reuse, so it reads the folders themselves.
    // Its IDs can be compared as well because it shares the index.
    MaildirLibrary fresh(configWithWork());
    const auto inbox = fresh.mailAccounts().front()->primaryMailboxUid();
    EXPECT_EQ(all(), listed(fresh.messagesIn(*inbox)));
    EXPECT_EQ(arrivals(), listed(fresh.newMessages(*inbox)));
  }

  std::unique_ptr<MaildirLibrary> m_library;
  std::shared_ptr<mailhost::MailboxUid> m_inbox;
};

TEST_F(MaildirListingTest, AKeptListingSeesFilesAddedAndRemovedByOtherPrograms) {
  // This first listing is the one that may be kept; the same call further down has to give an
  // equal answer.
  const Listed before = all();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(arrivals().size(), 1u);
  EXPECT_EQ(all(), before);

  // Adding a file moves the directory's time from an hour ago to now, which is the sign that the
  // kept listing is out of date.
  deliver(work(), "new", "1600000004.M1P1Q1.host");
  EXPECT_EQ(all().size(), 4u);
  EXPECT_EQ(arrivals().size(), 2u);
  expectListingsAsOpenedAfresh();

  // The delivery left new/ freshly changed. Setting the times back and listing once more gives a
  // kept listing again, so that the removals are tested against one.
  age();
  (void)all();
  (void)arrivals();
  fs::remove(work() / "cur/1600000001.M1P1Q1.host:2,S");
  fs::remove(work() / "new/1600000003.M1P1Q1.host");
  // Four files less one from each directory leaves two, of which one is an arrival.
  EXPECT_EQ(all().size(), 2u);
  EXPECT_EQ(arrivals().size(), 1u);
  expectListingsAsOpenedAfresh();
}

// File systems stamp directory times coarsely: a file added right after a listing may leave the
// directory's time as it was, so a listing of a freshly changed folder must not be reused.
TEST_F(MaildirListingTest, AListingOfAJustChangedFolderIsNotReused) {
  const timespec now{::time(nullptr), 0};
  setModificationTime(work() / "new", now);
  ASSERT_EQ(arrivals().size(), 1u);
  ASSERT_EQ(all().size(), 3u);
  deliver(work(), "new", "1600000004.M1P1Q1.host");
  // Puts back the very time the listing saw, so the directory looks untouched although it holds
  // one file more. A library that went by equal times alone would still answer one and three.
  setModificationTime(work() / "new", now);
  EXPECT_EQ(arrivals().size(), 2u);
  EXPECT_EQ(all().size(), 4u);
}

// Our own renames may happen within one tick of the directory's time: given the times put back
// after each change, expect the listings to follow all the same.
TEST_F(MaildirListingTest, AKeptListingFollowsOurOwnChanges) {
  using Change = std::function<void(MaildirLibrary&, const mailhost::MessagePtr&,
                                    const mailhost::MailboxUid& archive)>;
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"take an arrival", [](MaildirLibrary& library, const mailhost::MessagePtr& message,
                             const auto&) { library.takeNewMessage(*message); }},
      {"mark as read",
       [](MaildirLibrary& library, const mailhost::MessagePtr& message, const auto&) {
         library.store()->setFlagsFromDictionary({{"MessageIsRead", true}}, {message});
       }},
      {"move away",
       [](MaildirLibrary& library, const mailhost::MessagePtr& message, const auto& archive) {
         library.copyMessages({message}, archive, false, true, false, nullptr);
       }},
      {"copy in",
       [](MaildirLibrary& library, const mailhost::MessagePtr& message, const auto&) {
         // Copies the arrival into its own folder, so the inbox gains a file while the source
         // stays where it was.
         library.copyMessages({message}, *message->mailbox(), false, false, false, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The library is let go before its folders are torn down and set up anew. The fixture's
    // methods are called by hand because the framework runs them once per test, not once per row.
    m_library.reset();
    TearDown();
    SetUp();
    const auto archive =
        m_library->mailAccounts().front()->mailboxUidForURL("maildir://work/Archive");
    // Fills the kept listing of the whole inbox, and the next line that of the arrivals; without
    // them there would be nothing stale to detect.
    const Listed before = all();
    const auto arrival = m_library->newMessages(*m_inbox).front();
    // Both times are read after the listings and before the change, so they are the ones the kept
    // listings were made under.
    const timespec cur = modificationTimeOf(work() / "cur");
    const timespec fresh = modificationTimeOf(work() / "new");
    c.change(*m_library, arrival, *archive);
    setModificationTime(work() / "cur", cur);
    setModificationTime(work() / "new", fresh);
    // Comparing with a fresh library isn't enough by itself: this makes sure that the change
    // really shows in the listing, as a new name, a missing entry or an extra one.
    EXPECT_NE(all(), before);
    expectListingsAsOpenedAfresh();
  }
}

// Given a batch thread that keeps renaming some messages of a large folder for their flags and
// moving others out and back while a view lists it, expect every listing to hold only the
// messages' own IDs (a message moved away between the scan and its lookup must not come back as
// a new message) and always the renamed ones, which never left.
TEST_F(MaildirListingTest, ListingsDuringBatchesKeepIDsAndRenamedMessages) {
  // With the three messages from the fixture this makes 603. A large folder makes a listing take
  // longer, so that renames are more likely to fall in the middle of one. Counting from 1000 keeps
  // the names equally long and in numeric order.
  for (int i = 0; i < 600; ++i) {
    deliver(work(), "cur", "1600001" + std::to_string(1000 + i) + ".M1P1Q1.host:2,");
  }
  const auto archive =
      m_library->mailAccounts().front()->mailboxUidForURL("maildir://work/Archive");
  const auto messages = m_library->messagesIn(*m_inbox);
  // The first 20 and the last 20 of 603 can't overlap, so the renamed messages are never among
  // those that leave the folder.
  const mailhost::MessageList renamed(messages.begin(), messages.begin() + 20);
  const mailhost::MessageList moved(messages.end() - 20, messages.end());
  std::set<std::uint32_t> ids;
  for (const auto& message : messages) ids.insert(message->libraryID());
  std::atomic<bool> done{false};
  std::thread view([&] {
    while (!done) {
      std::set<std::uint32_t> seen;
      for (const auto& message : m_library->messagesIn(*m_inbox)) {
        // An unknown ID would mean that a file seen in the scan but moved before its lookup was
        // given a new number.
        EXPECT_TRUE(ids.contains(message->libraryID())) << message->libraryID();
        seen.insert(message->libraryID());
      }
      // The moved messages may rightly be missing from a listing, so only the renamed ones are
      // required to be there.
      for (const auto& message : renamed) {
        EXPECT_TRUE(seen.contains(message->libraryID())) << message->libraryID();
      }
    }
  });
  for (int round = 0; round < 40; ++round) {
    m_library->store()->setFlagsFromDictionary({{"MessageIsFlagged", round % 2 == 0}}, renamed);
    // Even rounds move the messages out and odd rounds bring them back. The last round is 39, so
    // the inbox is complete again when the loop ends.
    m_library->copyMessages(moved, round % 2 == 0 ? *archive : *m_inbox, false, true, false,
                            nullptr);
  }
  done = true;
  view.join();
  // With the view thread finished, the count must be that of the start: nothing lost in the
  // archive and nothing listed twice.
  EXPECT_EQ(m_library->messagesIn(*m_inbox).size(), messages.size());
  expectListingsAsOpenedAfresh();
}

}  // namespace
