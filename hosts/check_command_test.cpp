// Runs the built `quillsort check` on small message files and checks what it explains.

#include <string>

#include <gtest/gtest.h>

#include "hosts/tools_test_support.h"

namespace {

using tools_test::run;
using tools_test::snapshot;
using tools_test::write;

// One run takes two files: the first matches "Invoices" but not "Boss", the second carries the S
// flag in its name and so counts as read.
TEST(CheckCommandTest, NamesEachConditionsOutcomeAndValuesAndChangesNothing) {
  testing_support::TempFolder home;
  const tools_test::fs::path folder = home.path();
  write(folder / "invoice.eml",
        "From: Ann <ann@x.org>\nTo: me@x.org\nSubject: Your Invoice 7\n\nbody\n");
  // A read message from the boss: the second condition of "Boss" fails on it.
  write(folder / "boss:2,S", "From: Bo <bo@boss.example>\nSubject: Hi\n\n");
  // Taken after the messages are written, so a later difference can only come from the command.
  const auto before = snapshot(folder);

  // The message folder is also the folder given to the run, so a file written there would show in
  // the second snapshot.
  const auto inFolder =
      run("check --rules '" + tools_test::kHostsData + "sorting-rules.plist' '" +
              (folder / "invoice.eml").string() + "' '" + (folder / "boss:2,S").string() + "'",
          folder);
  EXPECT_EQ(inFolder.status, 0) << inFolder.err;
  EXPECT_EQ(inFolder.err, "");
  const auto& out = inFolder.out;
  // Each fragment holds whole consecutive lines, so it fixes their order as well as their wording.
  // The move names an account that is not set up here: the check library answers for any account
  // URL.
  for (const char* expected : {
           "  Rule \"Invoices\" (Any condition): matches\n"
           "    Subject contains Invoice: holds\n"
           "      message: \"Your Invoice 7\"\n"
           "      compared with: \"invoice\" (contains)\n"
           "      matched by: \"Your Invoice 7\"\n",
           "  Rule \"Boss\" (All conditions): does not match\n"
           "    Sender ends with @boss.example: does not hold\n"
           "      message: \"Ann <ann@x.org>\", \"Ann\", \"ann@x.org\"\n"
           "      compared with: \"@boss.example\" (ends with)\n",
           "  Matched: \"Invoices\"\n"
           "  Effects:\n"
           "    set flags MessageIsRead on: <message 1 \"Your Invoice 7\">\n"
           "    move to maildir://work/Archive: <message 1 \"Your Invoice 7\">\n",
           "    Has not been read: does not hold\n"
           "      message: \"read\"\n",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << "missing:\n" << expected << "in:\n" << out;
  }
  EXPECT_EQ(snapshot(folder), before);
}

// The two bad paths come before the good one, so the report on hello.eml shows that the loop
// carries on after a failure.
TEST(CheckCommandTest, ReportsUnreadableFilesAndRulesThatAreOff) {
  testing_support::TempFolder home;
  const tools_test::fs::path folder = home.path();
  write(folder / "hello.eml", "Subject: Hello\n\n");
  const auto result = run("check --rules '" + (folder / "none.plist").string() + "' '" +
                              (folder / "missing.eml").string() + "' '" + folder.string() + "' '" +
                              (folder / "hello.eml").string() + "'",
                          folder);
  EXPECT_EQ(result.status, 1);
  // Compared in full: one line for each bad path, in argument order, and none about the missing
  // rules file.
  EXPECT_EQ(result.err, "quillsort: " + (folder / "missing.eml").string() +
                            ": no such file\nquillsort: " + folder.string() +
                            ": is a folder, not a message file\n");
  EXPECT_NE(result.out.find("The rules are off: the mail host would do nothing."),
            std::string::npos)
      << result.out;
  // Without a rules file there are no rules to match, yet the message still gets a complete
  // report.
  EXPECT_NE(result.out.find("  Effects:\n    none\n"), std::string::npos) << result.out;
}

}  // namespace
