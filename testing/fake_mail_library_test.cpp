/*
 * Exercises the fake mail library through the same calls the engine would make, then compares the
 * resulting state and the recorded lines with exact expectations. Most tests share a fixture that
 * builds a newer-generation library afresh for each test, so library IDs and mailbox contents are
 * predictable from the order of the builder calls. A test typically acts through a store, a copy
 * or a move, and then reads the outcome back through probes, which leave the call record and the
 * counts untouched. The generation test builds its own libraries instead, because the generation
 * is fixed at construction.
 */
#include "testing/fake_mail_library.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exception.h"

namespace testing_support {
namespace {

using Lines = std::vector<std::string>;

// One account "imap://a" with an inbox and a Work folder, and two messages in the inbox.
class FakeMailLibraryTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order and each one uses those above it, so this order must
  // stay. The messages name no mailbox and land in the inbox of the first account. IDs start at 1
  // here, so hello is 1 and report is 2, and the literal IDs in the tests depend on that.
  std::shared_ptr<FakeMailLibrary> library = std::make_shared<FakeMailLibrary>();
  std::shared_ptr<FakeMailAccount> account = library->addAccount("imap://a", "Work account");
  std::shared_ptr<FakeMailboxUid> work = account->addMailbox("imap://a/Work", "Work");
  std::shared_ptr<FakeMessage> hello =
      library->addMessage({.subject = "Hello", .senders = {"Ann <ann@x.org>"}});
  std::shared_ptr<FakeMessage> report = library->addMessage({.subject = "Report"});

  // Answers IDs in order of arrival and leaves out deleted messages, so one comparison checks
  // membership, order and deletion together.
  std::vector<std::uint32_t> idsIn(const FakeMailboxUid& mailbox) const {
    std::vector<std::uint32_t> ids;
    for (const auto& message : library->messagesIn(mailbox)) ids.push_back(message->id());
    return ids;
  }
};

TEST_F(FakeMailLibraryTest, SetFlagsChangesFlagWordsAndDeletes) {
  struct Case {
    const char* name;
    std::uint32_t before;
    mailhost::FlagDictionary flags;
    std::uint32_t after;
    bool deleted;
  };
  // Bit 1 is read, 2 is deleted and 16 is flagged. Each starting word holds what the change must
  // keep or clear: "unread" starts at 17 and must end at 16, which shows that clearing one bit
  // leaves the other alone.
  const Case cases[] = {
      {"read", 0, {{"MessageIsRead", true}}, 1, false},
      {"unread", 1 | 16, {{"MessageIsRead", false}}, 16, false},
      {"flagged", 1, {{"MessageIsFlagged", true}}, 1 | 16, false},
      {"unflagged", 16, {{"MessageIsFlagged", false}}, 0, false},
      {"delete", 0, {{"MessageIsDeleted", true}, {"MessageIsRead", true}}, 1 | kDeletedFlag, true},
      {"unknown name ignored", 16, {{"MessageIsJunk", true}}, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = library->addMessage({.mailbox = work, .flags = c.before});
    library->store()->setFlagsFromDictionary(c.flags, {message});
    EXPECT_EQ(message->flagWord(), c.after);
    // The probe and the contract's accessor must agree on the same word.
    EXPECT_EQ(message->messageFlags(), c.after);
    EXPECT_EQ(message->isDeleted(), c.deleted);
    // Comparing emptiness with the deleted state works only if the mailbox holds no message but
    // this case's own.
    EXPECT_EQ(library->messagesIn(*work).empty(), c.deleted);
    // Deletes the message so that Work is empty again for the next case; a leftover would make the
    // emptiness check fail for the "delete" case.
    library->store()->setFlagsFromDictionary({{"MessageIsDeleted", true}}, {message});
  }
}

TEST_F(FakeMailLibraryTest, SetFlagsIsRecordedOncePerCallWithAllMessages) {
  auto other = library->addStore("second");
  // The names are given with read first, yet the expected line has flagged first, so the record
  // does not follow the order written here. Both messages share one line because a line stands for
  // a call, not for a message.
  library->store()->setFlagsFromDictionary({{"MessageIsRead", true}, {"MessageIsFlagged", false}},
                                           {hello, report});
  other->setFlagsFromDictionary({{"MessageIsRead", true}}, {report});
  EXPECT_EQ(library->changes(), (Lines{"setFlags {MessageIsFlagged=0, MessageIsRead=1} for [1,2]",
                                       "setFlags {MessageIsRead=1} for [2] in second"}));
  // Two calls touched report but only the first touched hello: read was set, and clearing a
  // flagged bit that was not set changed nothing.
  EXPECT_EQ(hello->flagWord(), 1u);
  library->clearCalls();
  EXPECT_TRUE(library->calls().empty());
  EXPECT_EQ(library->callCount("setFlagsFromDictionary"), 0u);
}

TEST_F(FakeMailLibraryTest, CopyMakesNewMessagesAndLeavesOriginals) {
  library->copyMessages({hello, report}, *work, false, false, false, nullptr);

  EXPECT_EQ(library->changes(), (Lines{"copy [1,2] to imap://a/Work"}));
  EXPECT_EQ(idsIn(*account->inbox()), (std::vector<std::uint32_t>{1, 2}));
  // New IDs continue after the highest in use, 2, and follow the order of the list: the copy of
  // hello is 3 and the copy of report is 4.
  EXPECT_EQ(idsIn(*work), (std::vector<std::uint32_t>{3, 4}));
  auto copy = library->messageWithLibraryID(3);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->subject(), "Hello");
  EXPECT_EQ(copy->senders(), (Lines{"Ann <ann@x.org>"}));
  // Equality goes by library and ID, not by content, so a copy with the same fields is still a
  // different message.
  EXPECT_FALSE(copy->isEqual(*hello));
  EXPECT_TRUE(copy->mailbox()->isEqual(*work));
  EXPECT_EQ(copy->flagWord(), 0u);
}

TEST_F(FakeMailLibraryTest, MoveChangesTheMessagesMailboxAndAccount) {
  auto other = library->addAccount("pop://b", "Home");
  auto archive = other->addMailbox("pop://b/Archive", "Archive");

  // The first true is markAsRead and the second is deleteOriginals, which turns the copy into a
  // move. That is why the line starts with "move" and ends with "markAsRead", and why hello keeps
  // ID 1.
  library->copyMessages({hello}, *archive, true, true, false, nullptr);

  EXPECT_EQ(library->changes(), (Lines{"move [1] to pop://b/Archive markAsRead"}));
  EXPECT_EQ(idsIn(*account->inbox()), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(idsIn(*archive), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(hello->mailboxURLString(), "pop://b/Archive");
  EXPECT_EQ(hello->account()->URLString(), "pop://b");
  EXPECT_EQ(hello->flagWord(), mailhost::message_flags::kRead);
}

TEST_F(FakeMailLibraryTest, DeletedMessagesAreUnsuccessfulAndRemovedMailboxesRaise) {
  library->store()->setFlagsFromDictionary({{"MessageIsDeleted", true}}, {hello});
  mailhost::MessageList unsuccessful;
  // The deleted message does not stop the batch: hello is handed back in the list while report
  // still moves.
  library->copyMessages({hello, report}, *work, false, true, false, &unsuccessful);
  ASSERT_EQ(unsuccessful.size(), 1u);
  EXPECT_TRUE(unsuccessful[0]->isEqual(*hello));
  EXPECT_EQ(idsIn(*work), (std::vector<std::uint32_t>{2}));

  account->removeMailbox("imap://a/Work");
  EXPECT_FALSE(account->mailboxUidForURL("imap://a/Work"));
  EXPECT_THROW(library->copyMessages({report}, *work, false, false, false, nullptr),
               platform::Exception);
  // The handle still works for the probe after the removal. The list holds just the message moved
  // earlier, so the raising copy added nothing.
  EXPECT_EQ(idsIn(*work), (std::vector<std::uint32_t>{2}));
}

TEST_F(FakeMailLibraryTest, FailureOnTheNthCallRaisesOnceAndChangesNothing) {
  // The count starts at this call, so the first copy passes, the second raises and the third
  // passes again.
  library->failOn("copyMessages", {.name = "NSGenericException", .reason = "disk full", .nth = 2});

  library->copyMessages({hello}, *work, false, false, false, nullptr);
  try {
    library->copyMessages({report}, *work, false, false, false, nullptr);
    // Without this line a copy that failed to raise would skip the catch block and its checks
    // unnoticed.
    ADD_FAILURE() << "the second copy should raise";
  } catch (const platform::Exception& failure) {
    EXPECT_EQ(failure.name(), "NSGenericException");
    EXPECT_EQ(failure.reason(), "disk full");
  }
  library->copyMessages({report}, *work, false, true, false, nullptr);

  EXPECT_EQ(library->changes(), (Lines{"copy [1] to imap://a/Work", "copy [2] to imap://a/Work",
                                       "move [2] to imap://a/Work"}));
  // The first copy made message 3, the raising call made none, and the move then brought report in
  // under its own ID 2. The raising call still appears in the record and in the count.
  EXPECT_EQ(idsIn(*work), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(library->callCount("copyMessages"), 3u);
}

TEST_F(FakeMailLibraryTest, FailuresOnAccessorsReachEveryHandleOfTheirObject) {
  hello->failOn("subject", {.reason = "gone"});
  // The two calls below go through separate handle objects. The first raises and the second does
  // not, so the count belongs to the account and not to a handle.
  account->failOn("primaryMailboxUid", {.nth = 1});
  library->failOn("headersForKey", {});

  EXPECT_THROW((void)hello->subject(), platform::Exception);
  EXPECT_THROW((void)library->anotherHandleFor(*hello)->subject(), platform::Exception);
  EXPECT_EQ(report->subject(), "Report");
  EXPECT_THROW((void)hello->account()->primaryMailboxUid(), platform::Exception);
  EXPECT_TRUE(hello->account()->primaryMailboxUid()->isEqual(*account->inbox()));
  EXPECT_THROW((void)report->headers()->headersForKey("X"), platform::Exception);
  EXPECT_EQ(library->calls(), (Lines{"primaryMailboxUid imap://a", "primaryMailboxUid imap://a"}));

  library->clearFailures();
  // Injected after the clearing, so the count starts anew: one call passes and the next raises.
  hello->failOn("mailbox", {.nth = 2});
  EXPECT_NO_THROW((void)hello->mailbox());
  EXPECT_THROW((void)hello->mailbox(), platform::Exception);
  EXPECT_EQ(hello->subject(), "Hello");
}

TEST(FakeMailLibraryGenerations, EachGenerationAnswersItsOwnForms) {
  struct Case {
    Generation generation;
    bool classAnswers;
    mailhost::AddressField to;
    mailhost::AddressField cc;
    mailhost::AddressField noRecipients;
  };
  // Two recipients become one text joined with ", " in the older form and stay a list in the
  // newer. Absent recipients differ as well: std::monostate against an empty list.
  const Case cases[] = {
      {Generation::Older, true, std::string("Bob <bob@x.org>, carol@x.org"), std::monostate{},
       std::monostate{}},
      {Generation::Newer, false, std::vector<std::string>{"Bob <bob@x.org>", "carol@x.org"},
       std::vector<std::string>{}, std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generation == Generation::Older ? "older" : "newer");
    auto library = std::make_shared<FakeMailLibrary>(c.generation);
    auto account = library->addAccount("imap://a");
    auto work = account->addMailbox("imap://a/Work");
    auto message = library->addMessage({.senders = {"\"Ann\" <ann@x.org>", "dan@x.org"},
                                        .to = {"Bob <bob@x.org>", "carol@x.org"}});
    auto silent = library->addMessage({});

    EXPECT_EQ(library->accountClassAnswersMailboxUidForURL(), c.classAnswers);
    if (c.classAnswers) {
      EXPECT_TRUE(library->classMailboxUidForURL("imap://a/Work")->isEqual(*work));
      EXPECT_FALSE(library->classMailboxUidForURL("imap://a/Nowhere"));
      EXPECT_THROW((void)account->mailboxUidForURL("imap://a/Work"), platform::Exception);
    } else {
      EXPECT_TRUE(account->mailboxUidForURL("imap://a/Work")->isEqual(*work));
      EXPECT_FALSE(account->mailboxUidForURL("imap://a/Nowhere"));
      EXPECT_THROW((void)library->classMailboxUidForURL("imap://a/Work"), platform::Exception);
    }
    EXPECT_EQ(message->answersSenders(), !c.classAnswers);
    if (message->answersSenders()) {
      EXPECT_EQ(message->senders(), (Lines{"\"Ann\" <ann@x.org>", "dan@x.org"}));
    } else {
      EXPECT_THROW((void)message->senders(), platform::Exception);
    }
    EXPECT_EQ(message->sender(), "\"Ann\" <ann@x.org>");
    EXPECT_EQ(message->senderAddressComment(), "Ann");
    EXPECT_EQ(message->to(), c.to);
    EXPECT_EQ(message->cc(), c.cc);
    EXPECT_EQ(silent->to(), c.noRecipients);
    EXPECT_EQ(silent->sender(), std::nullopt);
    EXPECT_EQ(silent->senderAddressComment(), std::nullopt);
  }
}

TEST_F(FakeMailLibraryTest, HandlesAreFreshObjectsWithTheLibrarysEquality) {
  auto first = hello->mailbox();
  auto second = hello->mailbox();
  // Compares pointers. Both handles are still held here, so their addresses cannot coincide by
  // reuse.
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->isEqual(*second));
  EXPECT_FALSE(first->isEqual(*work));

  auto again = library->anotherHandleFor(*hello);
  EXPECT_NE(again, hello);
  EXPECT_TRUE(again->isEqual(*hello));
  EXPECT_EQ(again->hash(), hello->hash());
  EXPECT_FALSE(hello->isEqual(*report));
  auto elsewhere = std::make_shared<FakeMailLibrary>();
  elsewhere->addAccount("imap://a");
  // This message also has ID 1, like hello, so only the difference of library can make them
  // unequal.
  EXPECT_FALSE(elsewhere->addMessage({})->isEqual(*hello));

  EXPECT_EQ(hello->description(), "<message 1 \"Hello\">");
  EXPECT_EQ(library->addMessage({})->description(), "<message 3>");
  EXPECT_EQ(work->description(), "<mailbox imap://a/Work>");
  EXPECT_EQ(account->description(), "<account imap://a>");
  EXPECT_EQ(library->store()->description(), "<store main>");
}

TEST_F(FakeMailLibraryTest, AccountsAndMailboxesAnswerWhatTheyWereBuiltWith) {
  auto outbox = account->addMailbox("imap://a/Outbox", std::nullopt, MailboxRole::Outgoing);
  // An empty dataclasses list replaces the default and disables mail, but the inbox is still made,
  // which is why its URL appears in the list below.
  auto off = library->addAccount("imap://off", "Off", {.active = false, .dataclasses = {}});

  EXPECT_EQ(account->displayName(), "Work account");
  EXPECT_TRUE(account->isActive());
  EXPECT_TRUE(account->isEnabledForDataclass(mailhost::kMailDataclass));
  EXPECT_FALSE(off->isActive());
  EXPECT_FALSE(off->isEnabledForDataclass(mailhost::kMailDataclass));
  EXPECT_EQ(account->primaryMailboxUid()->displayNameUsingSpecialNames(), "Inbox");
  EXPECT_EQ(account->primaryMailboxUid()->URLString(), "imap://a/INBOX");
  EXPECT_TRUE(outbox->isOutgoingMailboxUid());
  EXPECT_FALSE(work->isOutgoingMailboxUid());
  EXPECT_EQ(outbox->displayNameUsingSpecialNames(), std::nullopt);
  EXPECT_TRUE(outbox->account()->URLString() == "imap://a");
  EXPECT_EQ(library->accountWithURLString("imap://off")->displayName(), "Off");
  EXPECT_FALSE(library->accountWithURLString("imap://none"));

  Lines urls;
  for (const auto& mailbox : library->allMailboxUids()) urls.push_back(mailbox->URLString());
  EXPECT_EQ(urls,
            (Lines{"imap://a/INBOX", "imap://a/Work", "imap://a/Outbox", "imap://off/INBOX"}));
  EXPECT_EQ(library->mailAccounts().size(), 2u);
  EXPECT_THROW(library->addAccount("imap://a"), std::invalid_argument);
}

TEST_F(FakeMailLibraryTest, HeadersAreLookedUpWithoutRegardToCase) {
  auto message = library->addMessage(
      {.headers = {{"Received", "one"}, {"X-Priority", "1"}, {"received", "two"}}});
  auto headers = message->headers();
  ASSERT_TRUE(headers);
  // The two names differ in case but count as one header, and the values keep the order in which
  // they were added.
  EXPECT_EQ(headers->headersForKey("RECEIVED"), (Lines{"one", "two"}));
  EXPECT_EQ(headers->headersForKey("x-priority"), (Lines{"1"}));
  // A name that is absent answers nothing rather than an empty list.
  EXPECT_EQ(headers->headersForKey("Subject"), std::nullopt);
  EXPECT_FALSE(library->addMessage({.headersUnavailable = true})->headers());
}

TEST_F(FakeMailLibraryTest, GuardInstallsAndRestoresTheProcessLibrary) {
  auto outer = std::make_shared<FakeMailLibrary>();
  // The outer guard gives the inner one a known library to put back when its scope ends.
  MailLibraryGuard installedOuter(outer);
  {
    MailLibraryGuard installed(library);
    EXPECT_EQ(&mailhost::mailLibrary(), library.get());
  }
  EXPECT_EQ(&mailhost::mailLibrary(), outer.get());
}

// Given a batch thread changing flags while the test thread reads the record, expect every call
// recorded once, whole.
TEST_F(FakeMailLibraryTest, RecordIsReadableWhileAnotherThreadCalls) {
  constexpr int kCalls = 200;
  std::thread batchThread([&] {
    for (int i = 0; i < kCalls; ++i) {
      library->store()->setFlagsFromDictionary({{"MessageIsRead", i % 2 == 0}}, {hello});
    }
  });
  std::size_t seen = 0;
  // Each pass takes a fresh snapshot while the other thread may still be adding lines, and ends
  // once the last call has been recorded.
  while (seen < kCalls) {
    auto lines = library->changes();
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("setFlags {MessageIsRead="));
    seen = lines.size();
  }
  // A recorded line shows that a call was made, not that the thread has finished, so the flag word
  // is read only after the join. Destroying a thread that is still joinable would end the process.
  batchThread.join();
  EXPECT_EQ(library->changes().size(), static_cast<std::size_t>(kCalls));
  // The last pass has i = 199, which is odd and clears the read bit, so the word ends at 0. An odd
  // kCalls would leave it at 1.
  EXPECT_EQ(hello->flagWord(), 0u);
}

}  // namespace
}  // namespace testing_support
