#include <gtest/gtest.h>

#include "hosts/mail/maildir_library.h"
#include "hosts/mail/maildir_test_support.h"
#include "platform/exception.h"

namespace {

using namespace maildir;
using namespace maildir_testing;

// One line of a listing. Equality and the stream operator let EXPECT_EQ compare whole listings and
// print the entries that differ as text.
struct Listed {
  std::string url;
  std::string displayName;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
  return out << listed.url << " (" << listed.displayName << ")";
}

// Keeps the library's own order, since the tests compare it too. A mailbox without a display name
// gets an empty one instead of throwing.
std::vector<Listed> listingOf(const MaildirLibrary& library) {
  std::vector<Listed> out;
  for (const auto& mailbox : library.allMailboxUids()) {
    out.push_back({mailbox->URLString(), mailbox->displayNameUsingSpecialNames().value_or("")});
  }
  return out;
}

// The expected lists are in the library's order, not the order of creation: "Entwürfe" comes
// before "Work" although .Work was made first.
TEST_F(MaildirTest, FoldersOfEitherLayoutAreListedWithTheirURLs) {
  struct Case {
    const char* name;
    FolderLayout layout;
    std::vector<std::string> folders;  // Made as Maildirs below the account's root.
    std::vector<Listed> expected;      // After the inbox.
  };
  // Maildir++ keeps all levels in one directory name, so .Work.Archive is listed as Work/Archive,
  // and modified UTF-7 writes "ü" as "&APw-" and "&" as "&-". Projects is merely the parent of a
  // Maildir, so it is not expected itself. A folder named INBOX has its first letter escaped (%49
  // is "I"), or its URL would equal the inbox's.
  const Case cases[] = {
      {"Maildir++",
       FolderLayout::Automatic,
       {".Work", ".Work.Archive", ".Entw&APw-rfe", ".Tom &- Jerry"},
       {{"maildir://work/Entwürfe", "Entwürfe"},
        {"maildir://work/Tom%20&%20Jerry", "Tom & Jerry"},
        {"maildir://work/Work", "Work"},
        {"maildir://work/Work/Archive", "Archive"}}},
      {"plain subdirectories",
       FolderLayout::Automatic,
       {"Work", "Work/Archive", "Projects/2024"},
       {{"maildir://work/Projects/2024", "2024"},
        {"maildir://work/Work", "Work"},
        {"maildir://work/Work/Archive", "Archive"}}},
      {"a folder named INBOX keeps apart from the inbox",
       FolderLayout::Subdirectories,
       {"INBOX", "Sent"},
       {{"maildir://work/%49NBOX", "INBOX"}, {"maildir://work/Sent", "Sent"}}},
      {"only the configured layout is listed",
       FolderLayout::MaildirPlusPlus,
       {".Work", "Plain"},
       {{"maildir://work/Work", "Work"}}},
      {"unusable and non-Maildir names are skipped",
       FolderLayout::Automatic,
       {".Work..Broken", ".Ok"},
       {{"maildir://work/Ok", "Ok"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    makeMaildir(work());
    for (const std::string& folder : c.folders) makeMaildir(work() / folder);
    // A directory without cur, new and tmp, present in every case and expected in none of the
    // listings.
    fs::create_directories(work() / ".NotAMaildir");
    MaildirLibrary library(configWithWork({}, c.layout));
    std::vector<Listed> expected = {{"maildir://work/INBOX", "Inbox"}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(listingOf(library), expected);
    // Every listed URL finds its mailbox again, and only in its own account.
    const auto account = library.accountWithURLString("maildir://work");
    ASSERT_NE(account, nullptr);
    for (const Listed& listed : expected) {
      const auto mailbox = account->mailboxUidForURL(listed.url);
      ASSERT_NE(mailbox, nullptr) << listed;
      EXPECT_EQ(mailbox->URLString(), listed.url);
      EXPECT_TRUE(mailbox->account()->URLString() == "maildir://work");
    }
  }
}

// In most of the cases that expect nothing, the folder really is made on disk, so a null answer
// shows that the URL was refused, not that the folder was absent.
TEST_F(MaildirTest, AURLFindsOnlyTheFolderTheListingGivesIt) {
  struct Case {
    const char* name;
    FolderLayout layout;
    std::vector<std::string> folders;  // Made as Maildirs below the account's root.
    std::string url;
    std::string disk;  // Of the folder found, relative to the root; "" for none.
  };
  // When .Work and Work both exist they claim the same URL, and the Maildir++ one wins. %69 is
  // "i", so the escaped spelling names the folder .inbox while the plain one does not. %2F decodes
  // to "/", which would reach .a/b or ../outside if it were joined to the path unchecked.
  const Case cases[] = {
      {"a Maildir++ folder",
       FolderLayout::Automatic,
       {".Work.Q1"},
       "maildir://work/Work/Q1",
       ".Work.Q1"},
      {"a plain subdirectory",
       FolderLayout::Automatic,
       {"Work/Q1"},
       "maildir://work/Work/Q1",
       "Work/Q1"},
      {"both layouts: the first listed",
       FolderLayout::Automatic,
       {"Work", ".Work"},
       "maildir://work/Work",
       ".Work"},
      {"another spelling on disk", FolderLayout::Automatic, {".Aé"}, "maildir://work/Aé", ".Aé"},
      {"a folder of the layout not configured",
       FolderLayout::MaildirPlusPlus,
       {"Plain"},
       "maildir://work/Plain",
       ""},
      {"a folder named like the inbox, by its own URL",
       FolderLayout::Automatic,
       {".inbox"},
       "maildir://work/%69nbox",
       ".inbox"},
      {"a folder named like the inbox, by the inbox's spelling",
       FolderLayout::Automatic,
       {".inbox"},
       "maildir://work/inbox",
       ""},
      // Regression guards: an encoded "/" or ".." must not lead below a level or out of the
      // account.
      {"an encoded slash", FolderLayout::Automatic, {".a/b"}, "maildir://work/a%2Fb", ""},
      {"an encoded way out",
       FolderLayout::Automatic,
       {"../outside"},
       "maildir://work/..%2Foutside",
       ""},
      {"a level the listing passes over",
       FolderLayout::Subdirectories,
       {"Work/tmp"},
       "maildir://work/Work/tmp",
       ""},
      {"a broken escape", FolderLayout::Automatic, {".Work"}, "maildir://work/Wo%zzrk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This folder lies beside the account, so emptying the account alone would leave it for later
    // cases.
    fs::remove_all(root() / "outside");
    fs::remove_all(work());
    makeMaildir(work());
    for (const std::string& folder : c.folders) makeMaildir(work() / folder);
    MaildirLibrary library(configWithWork({}, c.layout));
    const auto account = library.mailAccounts().front();
    const auto found = account->mailboxUidForURL(c.url);
    if (c.disk.empty()) {
      // The message is evaluated only when the check fails, and then found is not null, so the
      // dereference is sound.
      EXPECT_EQ(found, nullptr) << found->URLString();
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->URLString(), c.url);
    // The lookup answers a general mailbox; the path on disk is read through the Maildir class.
    const auto* maildirBox = dynamic_cast<const MaildirMailbox*>(found.get());
    ASSERT_NE(maildirBox, nullptr);
    EXPECT_EQ(maildirBox->folderPath(), work() / c.disk);
  }
}

// With the automatic layout, the folders already there decide: an empty account gets .Archive,
// while one that holds a plain Work gets Sent beside it.
TEST_F(MaildirTest, NewFoldersFollowTheAccountsLayout) {
  struct Case {
    const char* name;
    FolderLayout layout;
    std::vector<std::string> existing;
    std::vector<std::string> names;
    std::string disk;
    bool marker;  // The maildirfolder file of Maildir++.
  };
  // A dot separates levels in Maildir++, so {"Entwürfe", "Alt"} becomes the single directory
  // .Entw&APw-rfe.Alt. In the subdirectory layout a dot is an ordinary character, and "v1.2" stays
  // one level.
  const Case cases[] = {
      {"Maildir++ with modified UTF-7",
       FolderLayout::MaildirPlusPlus,
       {},
       {"Entwürfe", "Alt"},
       ".Entw&APw-rfe.Alt",
       true},
      {"Maildir++ by default", FolderLayout::Automatic, {}, {"Archive"}, ".Archive", true},
      {"subdirectories", FolderLayout::Subdirectories, {}, {"Work", "Q1"}, "Work/Q1", false},
      {"subdirectories found", FolderLayout::Automatic, {"Work"}, {"Sent"}, "Sent", false},
      {"a dot in a plain name", FolderLayout::Subdirectories, {}, {"v1.2"}, "v1.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    makeMaildir(work());
    for (const std::string& folder : c.existing) makeMaildir(work() / folder);
    MaildirLibrary library(configWithWork({}, c.layout));
    const auto account = library.mailAccounts().front();
    const auto made = library.createMailbox(*account, c.names);
    EXPECT_EQ(made->folderPath(), work() / c.disk);
    // The whole content is compared, so a marker file missing from Maildir++ fails the test, and
    // so does one left in a plain subdirectory.
    EXPECT_EQ(filesIn(work() / c.disk),
              c.marker ? (std::vector<std::string>{"cur", "maildirfolder", "new", "tmp"})
                       : (std::vector<std::string>{"cur", "new", "tmp"}));
    EXPECT_EQ(made->names(), c.names);
    // Asking again answers the same folder.
    EXPECT_TRUE(library.createMailbox(*account, c.names)->isEqual(*made));
    // The library that made the folder must find it by URL without being opened again.
    EXPECT_TRUE(account->mailboxUidForURL(made->URLString())->isEqual(*made));
  }
}

TEST_F(MaildirTest, FolderNamesThatCouldLeaveTheAccountAreRefused) {
  MaildirLibrary library(configWithWork({}, FolderLayout::Subdirectories));
  const auto account = library.mailAccounts().front();
  // The bad part may come after a good one, as in {"a", ".."}, and an empty list names no folder
  // at all.
  const std::vector<std::vector<std::string>> unsafe = {
      {".."}, {"a", ".."}, {"../outside"}, {"a/b"}, {""}, {}, {"x\ny"}};
  for (const auto& names : unsafe) {
    try {
      library.createMailbox(*account, names);
      // Reached only when nothing was thrown. The empty list has no front element to print, hence
      // the test.
      ADD_FAILURE() << "made " << (names.empty() ? "" : names.front());
    } catch (const platform::Exception& error) {
      EXPECT_EQ(error.name(), "MaildirFolderNameError");
    }
  }
  // A refusal must leave no trace: for {"a", ".."} not even the acceptable first level "a" may
  // have been made.
  EXPECT_EQ(filesIn(root()), (std::vector<std::string>{"index", "work"}));
  EXPECT_EQ(filesIn(work()), (std::vector<std::string>{"cur", "new", "tmp"}));
  // In Maildir++ the name "a.b" would read back as folder b inside a, so it is refused here
  // although it contains no slash.
  MaildirLibrary plusPlus(configWithWork({}, FolderLayout::MaildirPlusPlus));
  EXPECT_THROW(plusPlus.createMailbox(*plusPlus.mailAccounts().front(), {"a.b"}),
               platform::Exception);
}

TEST_F(MaildirTest, AccountsFollowTheirConfiguration) {
  auto config = configWithWork();
  // Inactive, and its directory does not exist: opening the library must still succeed. No display
  // name is set, so the account's name is expected in its place.
  AccountConfig away;
  away.name = "away";
  away.path = root() / "missing";
  away.active = false;
  config.accounts.push_back(away);
  makeMaildir(work() / ".Outbox");
  MaildirLibrary library(config);

  const auto accounts = library.mailAccounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]->URLString(), "maildir://work");
  EXPECT_EQ(accounts[0]->displayName(), "Work");
  EXPECT_TRUE(accounts[0]->isActive());
  EXPECT_TRUE(accounts[0]->isEnabledForDataclass(mailhost::kMailDataclass));
  EXPECT_FALSE(accounts[0]->isEnabledForDataclass("com.apple.Dataclass.Calendars"));
  EXPECT_EQ(accounts[0]->description(), "<account maildir://work>");
  EXPECT_EQ(accounts[1]->displayName(), "away");
  EXPECT_FALSE(accounts[1]->isActive());
  // For the missing directory, asking for the inbox throws, while listing the mailboxes simply
  // answers none.
  EXPECT_THROW((void)accounts[1]->primaryMailboxUid(), platform::Exception);
  EXPECT_TRUE(library.mailboxesOf(*accounts[1]).empty());
  EXPECT_EQ(library.accountWithURLString("maildir://nobody"), nullptr);
  EXPECT_EQ(accounts[0]->mailboxUidForURL("maildir://work/Nothing"), nullptr);
  // An account answers only for its own URLs: the work account gives null for a URL of the other
  // one.
  EXPECT_EQ(accounts[0]->mailboxUidForURL("maildir://away/INBOX"), nullptr);

  const auto inbox = accounts[0]->primaryMailboxUid();
  EXPECT_EQ(inbox->description(), "<mailbox maildir://work/INBOX>");
  EXPECT_FALSE(inbox->isOutgoingMailboxUid());
  EXPECT_TRUE(accounts[0]->mailboxUidForURL("maildir://work/Outbox")->isOutgoingMailboxUid());
  // Lookup by URL goes through an account. The library says it has no class-wide lookup, and
  // calling that one throws even for a URL that exists.
  EXPECT_FALSE(library.accountClassAnswersMailboxUidForURL());
  EXPECT_THROW((void)library.classMailboxUidForURL("maildir://work/INBOX"), platform::Exception);
}

}  // namespace
