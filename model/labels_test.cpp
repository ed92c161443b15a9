// Labels that name accounts and mailboxes, as the mail library gives their names.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/action.h"
#include "model/condition.h"
#include "platform/exception.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"

namespace {

using testing_support::FakeMailLibrary;
using testing_support::Generation;
using testing_support::MailboxRole;
using testing_support::MailLibraryGuard;

// Given a library with account "Work" (imap://a) holding an inbox and "Archive", and an account
// without a display name (imap://b), expect each label to show the names the library gives, and
// where it has none the stored URL text (for a mailbox: its path below the account's URL).
std::shared_ptr<FakeMailLibrary> makeLibrary(Generation generation) {
  auto library = std::make_shared<FakeMailLibrary>(generation);
  auto work = library->addAccount("imap://a", "Work");
  work->addMailbox("imap://a/Archive", "Archive");
  work->addMailbox("imap://a/Nameless");
  // Can be found by its URL but has no display name, so nameOr shows the URL, just as it does for
  // an account that is not found.
  library->addAccount("imap://b");
  return library;
}

// The label asks whichever library is installed at the time of the call, so a test has to hold its
// MailLibraryGuard before calling this.
std::string actionLabel(const char* kind, const char* account, const char* folder) {
  QuillsortAction action;
  action.setAction(kind);
  action.setAccount(account);
  action.setFolder(folder);
  return action.label();
}

std::string accountConditionLabel(const char* comparator, const char* account) {
  QuillsortCondition condition;
  condition.setCondition("Account");
  condition.setObjectComparator(comparator);
  condition.setAccount(account);
  return condition.label();
}

TEST(LabelsTest, AccountConditionsShowTheAccountsDisplayName) {
  MailLibraryGuard installed(makeLibrary(Generation::Newer));
  struct Case {
    const char* comparator;
    const char* account;
    const char* label;
  };
  // The last two rows separate the two fallbacks of nameOr: an unknown account still has a URL to
  // show, while an empty URL leaves only "(none)".
  const Case cases[] = {
      {"equals", "imap://a", "Account equals Work"},
      {"does not equal", "imap://a", "Account does not equal Work"},
      {"equals", "imap://b", "Account equals imap://b"},  // No display name.
      {"equals", "imap://gone", "Account equals imap://gone"},
      {"equals", "", "Account equals (none)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accountConditionLabel(c.comparator, c.account), c.label) << c.account;
  }
}

TEST(LabelsTest, CopyAndMoveShowAccountAndMailboxNames) {
  struct Case {
    Generation generation;
    const char* kind;
    const char* account;
    const char* folder;
    const char* label;
  };
  const Case cases[] = {
      {Generation::Newer, "Copy to folder", "imap://a", "imap://a/Archive",
       "Copy to folder Work/Archive"},
      {Generation::Older, "Move to folder", "imap://a", "imap://a/Archive",
       "Move to folder Work/Archive"},
      {Generation::Newer, "Move to folder", "imap://a", "imap://a/INBOX",
       "Move to folder Work/Inbox"},
      {Generation::Newer, "Copy to folder", "imap://a", "imap://a/Gone",
       "Copy to folder Work/Gone"},
      {Generation::Newer, "Copy to folder", "imap://a", "imap://a/Nameless",
       "Copy to folder Work/Nameless"},
      {Generation::Newer, "Copy to folder", "", "", "Copy to folder (none)/(none)"},
      {Generation::Newer, "Copy to folder", "imap://gone", "imap://gone/Work/2024",
       "Copy to folder imap://gone/Work/2024"},
      {Generation::Newer, "Copy to folder", "imap://gone/", "imap://gone/Work",
       "Copy to folder imap://gone//Work"},
      // Only whole path components lie below an account.
      {Generation::Newer, "Copy to folder", "imap://go", "imap://gone/Work",
       "Copy to folder imap://go/imap://gone/Work"},
      {Generation::Newer, "Copy to folder", "imap://gone", "imap://gone",
       "Copy to folder imap://gone/imap://gone"},
      // The newer generation finds mailboxes through their account only.
      {Generation::Newer, "Copy to folder", "imap://gone", "imap://a/Archive",
       "Copy to folder imap://gone/imap://a/Archive"},
      // The older one finds them without the account.
      {Generation::Older, "Copy to folder", "imap://gone", "imap://a/Archive",
       "Copy to folder imap://gone/Archive"},
  };
  for (const Case& c : cases) {
    // Each row needs its own library because the generation is chosen when the library is made.
    MailLibraryGuard installed(makeLibrary(c.generation));
    EXPECT_EQ(actionLabel(c.kind, c.account, c.folder), c.label)
        << c.account << " " << c.folder << " older=" << (c.generation == Generation::Older);
  }
}

TEST(LabelsTest, CopyPrimesTheAccountsNamesBeforeFindingTheMailbox) {
  auto library = makeLibrary(Generation::Newer);
  MailLibraryGuard installed(library);
  // Drops whatever was recorded during set-up, so the list below holds only the calls made for the
  // label.
  library->clearCalls();
  EXPECT_EQ(actionLabel("Copy to folder", "imap://a", "imap://a/Archive"),
            "Copy to folder Work/Archive");
  // The comparison is exact, so an added, missing or reordered recorded call fails. What matters
  // is that primaryMailboxUid comes before mailboxUidForURL; the account is looked up once ahead
  // of each.
  EXPECT_EQ(library->calls(), (std::vector<std::string>{
                                  "accountWithURLString imap://a",
                                  "primaryMailboxUid imap://a",
                                  "accountWithURLString imap://a",
                                  "mailboxUidForURL imap://a imap://a/Archive",
                              }));
}

TEST(LabelsTest, APrimingFailureIsLoggedAndTheLabelIsStillBuilt) {
  auto library = makeLibrary(Generation::Newer);
  MailLibraryGuard installed(library);
  // The failure is set on this one account's priming call only. The later lookups still work, so
  // the label keeps both library names instead of URL texts.
  library->account("imap://a")->failOn("primaryMailboxUid", {"NSRangeException", "no inbox yet"});
  testing_support::LogCapture log;
  EXPECT_EQ(actionLabel("Move to folder", "imap://a", "imap://a/Archive"),
            "Move to folder Work/Archive");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Quillsort: Unable to prime display names for account <account "
                             "imap://a> using primaryMailboxUid: NSRangeException: no inbox yet"}));
}

TEST(LabelsTest, OtherLibraryFailuresReachTheCaller) {
  auto library = makeLibrary(Generation::Newer);
  MailLibraryGuard installed(library);
  // Unlike priming, reading a display name has no handler: labels.cpp catches exceptions only
  // around mailLibrary() itself, so this one passes through accountDisplayName to the caller.
  library->failOn("displayName", {"NSInternalInconsistencyException", "lost"});
  EXPECT_THROW((void)actionLabel("Copy to folder", "imap://a", "imap://a/Archive"),
               platform::Exception);
  EXPECT_THROW((void)accountConditionLabel("equals", "imap://a"), platform::Exception);
}

TEST(LabelsTest, WithoutAMailLibraryAccountsAndMailboxesAreNotFound) {
  MailLibraryGuard none(nullptr);
  EXPECT_EQ(actionLabel("Copy to folder", "imap://a", "imap://a/Archive"),
            "Copy to folder imap://a/Archive");
  EXPECT_EQ(accountConditionLabel("equals", "imap://a"), "Account equals imap://a");
}

}  // namespace
