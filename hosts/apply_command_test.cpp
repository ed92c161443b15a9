// Runs the built `quillsort apply` over a small Maildir account: the dry run changes nothing on
// disk, --execute leaves the Maildir as the mail host would and writes the journal, which
// `quillsort journal` then shows.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/tools_test_support.h"

namespace {

namespace fs = tools_test::fs;
using tools_test::run;
using tools_test::snapshot;
using tools_test::write;

// Given a home with the account "work" (a Maildir++ tree with an Archive folder) whose inbox
// holds an invoice, a mail from the boss and a lunch note in cur/, and one more invoice still in
// new/, and the sorting rules.
class ApplyCommandTest : public ::testing::Test {
 protected:
  ApplyCommandTest() : m_home(m_folder.path()), m_maildir(m_home / "Mail" / "work") {
    write(m_home / "config" / "quillsort" / "mail.toml",
          "index = \"" + (m_home / "data" / "library.sqlite").string() +
              "\"\n[[account]]\nname = \"work\"\npath = \"" + m_maildir.string() + "\"\n");
    for (const auto* folder : {"", ".Archive/"}) {
      for (const auto* part : {"cur", "new", "tmp"})
        fs::create_directories(m_maildir / folder / part);
    }
    write(m_maildir / ".Archive" / "maildirfolder", "");
    write(m_maildir / "cur" / "1.M1.h:2,", "From: Ann <ann@x.org>\nSubject: Invoice 7\n\n");
    write(m_maildir / "cur" / "2.M2.h:2,", "From: Bo <bo@boss.example>\nSubject: Plans\n\n");
    write(m_maildir / "cur" / "3.M3.h:2,S", "From: Cy <cy@x.org>\nSubject: Lunch\n\n");
    write(m_maildir / "new" / "4.M4.h", "From: Ann <ann@x.org>\nSubject: Invoice 8\n\n");
  }

  std::string apply(const std::string& extra) const {
    return "apply --rules '" + tools_test::kHostsData + "sorting-rules.plist' " + extra + " work";
  }

  static std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::TempFolder m_folder;
  const fs::path m_home;
  const fs::path m_maildir;
};

TEST_F(ApplyCommandTest, ADryRunReportsWhatItWouldDoAndChangesNothing) {
  const auto before = snapshot(m_home);
  const auto result = run(apply(""), m_home);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  for (const char* expected : {
           "Inbox maildir://work/INBOX: 3 messages (1 in new/ left for the mail host)\n",
           ": \"Invoices\"\n  set flags MessageIsRead on: ",
           "  move to maildir://work/Archive: ",
           ": \"Boss\"\n  set flags MessageIsFlagged on: ",
           "  run command /usr/share/quillsort/commands/notify-me: ",
           "2 messages matched; would set flags on 2, copy 0, move 1\n",
           "Not carried out by apply: 1 sound, vibration, notification, command or reminder\n",
           "Nothing was changed; run with --execute to carry the changes out.\n",
       }) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n"
                                                            << result.out;
  }
  // Not the Maildir, not the index, not the journal.
  EXPECT_EQ(snapshot(m_home), before);
}

TEST_F(ApplyCommandTest, ExecuteSortsTheInboxAndJournalsIt) {
  const auto result = run(apply("--execute"), m_home);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("2 messages matched; set flags on 2, copy 0, move 1\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Done.\n"), std::string::npos);

  // The invoice is read and in the archive, the boss's mail flagged, the lunch note as it was,
  // and the arrival in new/ untouched.
  EXPECT_EQ(namesIn(m_maildir / "cur"), (std::vector<std::string>{"2.M2.h:2,F", "3.M3.h:2,S"}));
  EXPECT_EQ(namesIn(m_maildir / "new"), (std::vector<std::string>{"4.M4.h"}));
  // The library gives a moved message a unique name of its own; its flags and text stay.
  const auto archived = namesIn(m_maildir / ".Archive" / "cur");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0].ends_with(":2,S")) << archived[0];
  EXPECT_EQ(tools_test::contentsOf(m_maildir / ".Archive" / "cur" / archived[0]),
            "From: Ann <ann@x.org>\nSubject: Invoice 7\n\n");

  const auto journal = run("journal -n 0", m_home);
  EXPECT_EQ(journal.status, 0) << journal.err;
  std::vector<std::string> events;
  for (const char* event :
       {"  rule matched  \"Invoices\"  <message ", "  rule matched  \"Boss\"  <message ",
        "  flags set  {MessageIsRead = 1}  <message ",
        "\"Invoice 7\"> from Ann in maildir://work/INBOX",
        "  flags set  {MessageIsFlagged = 1}  <message ",
        "  moved  maildir://work/Archive  <message "}) {
    EXPECT_NE(journal.out.find(event), std::string::npos) << "missing: " << event << "\nin:\n"
                                                          << journal.out;
  }
  // Six entries: two matches, two flag changes, one move, and nothing for the command.
  EXPECT_EQ(std::count(journal.out.begin(), journal.out.end(), '\n'), 5);
}

TEST_F(ApplyCommandTest, AnUnknownAccountIsAnError) {
  const auto result =
      run("apply --rules '" + tools_test::kHostsData + "sorting-rules.plist' play", m_home);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "quillsort: no account named \"play\" in " +
                            (m_home / "config" / "quillsort" / "mail.toml").string() +
                            " (accounts: work)\n");
}

}  // namespace
