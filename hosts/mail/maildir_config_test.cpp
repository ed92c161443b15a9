/*
 * Checks the configuration reader through its public functions, mostly with TOML written inline.
 * The tests cover accounts with and without their optional keys, the result when there is no file,
 * the location table, and a table of broken texts with the message each must give. Tests that
 * compare expanded paths first pin the home folder and the XDG variables with guards, since the
 * results depend on the environment.
 */
#include "hosts/mail/maildir_config.h"

#include <gtest/gtest.h>

#include "platform/exception.h"
#include "testing/env_guard.h"

namespace {

using namespace maildir;
using testing_support::EnvVarGuard;
using testing_support::HomeGuard;

// The first account sets every optional key, plus an unknown one that must be ignored. The second
// has only the required keys and so shows the defaults.
TEST(MaildirConfigTest, AccountsAreReadWithTheirDefaults) {
  const HomeGuard home("/home/ann");
  // Without this, a value set on the machine running the test would change the index path expected
  // at the end.
  const EnvVarGuard data("XDG_DATA_HOME", std::nullopt);
  const MaildirConfig config = parseConfig(R"(
[[account]]
name = "work"
path = "~/Mail/work"
display_name = "Work mail"
active = false
trash = "Archive/Trash"
layout = "subdirectories"
colour = "ignored"

[[account]]
name = "home"
path = "/srv/mail/home"
)",
                                           "mail.toml");
  // An ASSERT, because the lines below index into the list and must not run when it is shorter.
  ASSERT_EQ(config.accounts.size(), 2u);
  const AccountConfig& work = config.accounts[0];
  EXPECT_EQ(work.name, "work");
  EXPECT_EQ(work.path, "/home/ann/Mail/work");
  EXPECT_EQ(work.displayName, "Work mail");
  EXPECT_FALSE(work.active);
  EXPECT_EQ(work.trash, (std::vector<std::string>{"Archive", "Trash"}));
  EXPECT_EQ(work.layout, FolderLayout::Subdirectories);
  const AccountConfig& homeAccount = config.accounts[1];
  // The display name stays unset; the reader does not fill in the account's name.
  EXPECT_EQ(homeAccount.displayName, std::nullopt);
  EXPECT_TRUE(homeAccount.active);
  EXPECT_TRUE(homeAccount.trash.empty());
  EXPECT_EQ(homeAccount.layout, FolderLayout::Automatic);
  EXPECT_EQ(config.indexPath, "/home/ann/.local/share/quillsort/library.sqlite");
}

// Here XDG_DATA_HOME is absolute and XDG_CONFIG_HOME is unset, so both branches of the environment
// lookup are covered: one path starts at /var/data, the other falls back to ~/.config.
TEST(MaildirConfigTest, NoFileMeansTheMaildirInHome) {
  const HomeGuard home("/home/ann");
  const EnvVarGuard data("XDG_DATA_HOME", "/var/data");
  const EnvVarGuard configHome("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(defaultConfigPath(), "/home/ann/.config/quillsort/mail.toml");
  const MaildirConfig config = loadConfig("/nonexistent/quillsort/mail.toml");
  ASSERT_EQ(config.accounts.size(), 1u);
  EXPECT_EQ(config.accounts[0].name, "maildir");
  EXPECT_EQ(config.accounts[0].path, "/home/ann/Maildir");
  EXPECT_EQ(config.indexPath, "/var/data/quillsort/library.sqlite");
}

// The location table is optional; numbers may be written with or without a fraction.
TEST(MaildirConfigTest, LocationIsReadWithItsDefaults) {
  // Empty text is valid TOML, so this exercises the path where the location table is missing.
  EXPECT_TRUE(parseConfig("", "mail.toml").location.useDesktop);
  EXPECT_EQ(parseConfig("", "mail.toml").location.latitude, std::nullopt);
  const LocationConfig location = parseConfig(R"(
[location]
use_desktop = false
latitude = 52
longitude = -13.25
accuracy = 30
)",
                                              "mail.toml")
                                      .location;
  EXPECT_FALSE(location.useDesktop);
  // Written as the integer 52, so this value goes through the conversion to double; the longitude
  // is already a float.
  EXPECT_EQ(location.latitude, 52.0);
  EXPECT_EQ(location.longitude, -13.25);
  EXPECT_EQ(location.accuracyMeters, 30.0);
}

TEST(MaildirConfigTest, ProblemsAreReportedWithTheFileName) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // A part of the reason.
  };
  // Each text fails at one particular check, and since reading stops at the first problem, the
  // order of checks matters when adding a case. "latitude as text" has both coordinates, yet the
  // type error comes before any range check. An accuracy of 0 is the boundary itself: the value
  // must be greater. "not TOML" expects only the prefix, because the wording after it comes from
  // the parser.
  const Case cases[] = {
      {"not TOML", "[[account]\nname=", "mail.toml: "},
      {"no name", "[[account]]\npath = \"/m\"", "account 1 has no name"},
      {"no path", "[[account]]\nname = \"a\"", "account \"a\" has no path"},
      {"name with a slash", "[[account]]\nname = \"a/b\"\npath = \"/m\"", "use only letters"},
      {"name used twice",
       "[[account]]\nname = \"a\"\npath = \"/m\"\n[[account]]\nname = \"a\"\npath = \"/n\"",
       "used twice"},
      {"wrong type", "[[account]]\nname = \"a\"\npath = \"/m\"\nactive = \"yes\"",
       "\"active\" has the wrong type"},
      {"unknown layout", "[[account]]\nname = \"a\"\npath = \"/m\"\nlayout = \"mbox\"",
       "unknown layout"},
      {"trash leaving the account", "[[account]]\nname = \"a\"\npath = \"/m\"\ntrash = \"../x\"",
       "unusable trash folder"},
      {"empty trash level", "[[account]]\nname = \"a\"\npath = \"/m\"\ntrash = \"a//b\"",
       "unusable trash folder"},
      {"account not a table list", "account = 3", "list of tables"},
      {"location not a table", "location = 1", "\"location\" must be a table"},
      {"latitude without longitude", "[location]\nlatitude = 1.5", "both latitude and longitude"},
      {"latitude out of range", "[location]\nlatitude = 91\nlongitude = 0", "between -90 and 90"},
      {"longitude out of range", "[location]\nlatitude = 0\nlongitude = -180.5",
       "between -180 and 180"},
      {"accuracy not positive", "[location]\naccuracy = 0", "more than 0 metres"},
      {"latitude as text", "[location]\nlatitude = \"52\"\nlongitude = 13",
       "\"latitude\" has the wrong type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand rather than with EXPECT_THROW, since the name and the reason of the exception
    // are checked too.
    try {
      (void)parseConfig(c.text, "mail.toml");
      // This does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& error) {
      EXPECT_EQ(error.name(), "MaildirConfigError");
      EXPECT_TRUE(error.reason().starts_with("mail.toml: ")) << error.reason();
      EXPECT_NE(error.reason().find(c.expected), std::string::npos) << error.reason();
    }
  }
}

}  // namespace
