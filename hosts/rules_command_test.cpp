// Runs the built `quillsort rules` command and checks what it prints and how it exits.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hosts/tools_test_support.h"

namespace {

namespace fs = tools_test::fs;
using tools_test::kHostsData;
using tools_test::run;
using tools_test::TemporaryFolder;

// Ends in a slash, so the tests append a bare file name to it.
const std::string kModelData = QUILLSORT_SOURCE_DIR "/model/testdata/";

TEST(RulesCommandTest, ShowPrintsEachRuleWithItsConditionsAndActions) {
  TemporaryFolder home;
  // The single quotes keep the path one word, because `run` hands its arguments to the shell as
  // they stand.
  const auto result = run("rules show '" + kHostsData + "three-rules.plist'", home.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // No mail library runs here, so the account and mailbox show as stored.
  EXPECT_EQ(result.out,
            "Rules: on\n"
            "Rule 1 [on] Invoices\n"
            "  Match: All conditions\n"
            "  Conditions:\n"
            "    Subject contains invoice\n"
            "    Between 09:00 and 17:30\n"
            "    Account equals imap://ann@example.org\n"
            "  Actions:\n"
            "    Move to folder imap://ann@example.org/Invoices\n"
            "    Highlight #00A0FF\n"
            "    Display a notification\n"
            "Rule 2 [off] (no name)\n"
            "  Match: Any condition\n"
            "  Conditions: none\n"
            "  Actions: none\n"
            "Rule 3 [on] Weekend quiet\n"
            "  Match: Any condition\n"
            "  Conditions:\n"
            "    Day equals Sat - Sun\n"
            "    Outside 3000m of 51.501, -0.142\n"
            "  Actions:\n"
            "    Suppress new mail sound\n"
            "    Stop processing rules\n");
}

TEST(RulesCommandTest, ShowReadsTheUsersFileByDefaultAndAMissingFileMeansOff) {
  TemporaryFolder home;
  // `run` also points XDG_CONFIG_HOME at "config" inside the home, so expecting ".config" here
  // pins that the default path follows HOME and not that variable.
  const auto path = home.path() / ".config/quillsort/rules.plist";
  auto result = run("rules show", home.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "no rules file at " + path.string() + " (the rules are off)\n");
  EXPECT_EQ(result.err, "");

  // The fresh home has no such folder yet, and copy_file does not create missing parents.
  fs::create_directories(path.parent_path());
  fs::copy_file(kModelData + "wrong-value-types.plist", path);
  result = run("rules show", home.path());
  EXPECT_EQ(result.status, 0);
  // A dictionary whose values have the wrong types still counts as a rules file: it exits with 0
  // and reads as off and empty, while a wrong root type exits with 1.
  EXPECT_EQ(result.out, "Rules: off\nNo rules.\n");
}

TEST(RulesCommandTest, ShowRejectsWhatIsNotARulesFile) {
  TemporaryFolder home;
  struct Case {
    std::string path;
    std::string message;
  };
  // The cases follow the order of the checks in showRules: the folder test first, then two files
  // that cannot be read as a property list, then two readable ones with the wrong root. The home
  // folder itself serves as the folder case.
  const Case cases[] = {
      {home.path().string(), " is a folder, not a rules file\n"},
      {kModelData + "not-a-plist.plist",
       " is not a rules file: it cannot be read as a property list\n"},
      {kModelData + "truncated.plist",
       " is not a rules file: it cannot be read as a property list\n"},
      {kModelData + "wrong-root-array.plist",
       " is not a rules file: it holds an array, not a dictionary\n"},
      {kModelData + "wrong-root-string.plist",
       " is not a rules file: it holds a string, not a dictionary\n"},
  };
  for (const Case& c : cases) {
    const auto result = run("rules show '" + c.path + "'", home.path());
    EXPECT_EQ(result.status, 1) << c.path;
    EXPECT_EQ(result.out, "") << c.path;
    // The whole of stderr is compared, so an extra line from the property list reader would fail
    // the test too.
    EXPECT_EQ(result.err, "quillsort: " + c.path + c.message);
  }
}

// No rules file exists in this home, so the test also shows that the path is printed without one.
TEST(RulesCommandTest, PathPrintsTheUsersRulesFile) {
  TemporaryFolder home;
  const auto result = run("rules path", home.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, (home.path() / ".config/quillsort/rules.plist").string() + "\n");

  EXPECT_NE(run("rules", home.path()).status, 0);  // A subcommand is required.
}

}  // namespace
