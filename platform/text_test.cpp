/*
 * Checks platform::lowercased and platform::expandTilde against tables of exact results. Both
 * lower-casing tests walk one shared table, first in the environment as it is and then under a row
 * of locale settings, so a result that differs between them points to the locale. The tilde tests
 * put a HomeGuard in place before each call, and the last one works out its expectation from the
 * user database itself.
 */
#include "platform/text.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "testing/env_guard.h"

namespace {

using platform::expandTilde;
using platform::lowercased;
using testing_support::HomeGuard;
using testing_support::LocaleEnvGuard;

// Holds std::string, not const char*, so that a row can carry a NUL: the row built with length 3
// keeps all of "A\0B", where a plain literal would stop at "A".
struct LowerCase {
  std::string input;
  std::string expected;
};

const std::vector<LowerCase>& lowerCases() {
  // The ill-formed rows fix how many replacement characters come out. "\xE2\x82" is a good start
  // of a three-byte sequence, so both bytes together give one. In "\xED\xA0\x80" the second byte
  // may not follow 0xED, so each byte stands alone and gives its own, three in all.
  static const std::vector<LowerCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {"Hello World 123!", "hello world 123!"},
      {"@EXAMPLE.COM", "@example.com"},
      {"ÉCOLE", "école"},
      {"École", "école"},
      {"ÅNGSTRÖM Ærø", "ångström ærø"},
      {"STRASSE", "strasse"},
      {"Straße", "straße"},              // ß stays ß
      {"GROẞ", "groß"},                  // capital ẞ (U+1E9E) lowers to ß
      {"İstanbul", "i\xCC\x87stanbul"},  // İ gives i + U+0307, not Turkish i
      {"ISTANBUL", "istanbul"},          // I gives i, not Turkish dotless ı
      {"ılık", "ılık"},                  // dotless ı stays
      {"ΣΟΦΟΣ", "σοφος"},                // final sigma
      {"МОСКВА", "москва"},
      {"ＡＢＣ", "ａｂｃ"},  // full-width letters
      {"日本語", "日本語"},
      {"😀 SMILE", "😀 smile"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},            // NUL passes through
      {"\xff", "\xEF\xBF\xBD"},                                    // ill-formed: U+FFFD
      {"A\xC3(B", "a\xEF\xBF\xBD(b"},                              // truncated sequence
      {"\xC3\xA9\xE2\x82", "\xC3\xA9\xEF\xBF\xBD"},                // cut off at the end
      {"\xED\xA0\x80X", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // encoded surrogate
  };
  return cases;
}

TEST(Text, LowercasedTable) {
  for (const auto& c : lowerCases()) {
    EXPECT_EQ(lowercased(c.input), c.expected) << '"' << c.input << '"';
  }
}

TEST(Text, LowercasedDoesNotDependOnUserLocale) {
  // Turkish and Azerbaijani pair "I" with dotless "ı", and Lithuanian has dot rules of its own, so
  // lower-casing that followed the user's locale would fail rows such as "ISTANBUL".
  for (const char* locale : {"tr_TR.UTF-8", "az_AZ.UTF-8", "lt_LT.UTF-8", "de_DE.UTF-8", "C"}) {
    const LocaleEnvGuard environment(locale);
    for (const auto& c : lowerCases()) {
      EXPECT_EQ(lowercased(c.input), c.expected) << locale << " \"" << c.input << '"';
    }
  }
}

TEST(Text, ExpandTildeTable) {
  struct Case {
    const char* home;
    const char* path;
    const char* expected;
  };
  // Only the joint between home and path loses a doubled slash: "/home/ann/" with "~/Library" has
  // one there, while the two slashes in "~//a" belong to the path and stay.
  const std::vector<Case> cases = {
      {"/home/ann", "~", "/home/ann"},
      {"/home/ann", "~/", "/home/ann/"},
      {"/home/ann", "~/Library/x.caf", "/home/ann/Library/x.caf"},
      {"/home/ann/", "~/Library", "/home/ann/Library"},
      {"/home/ann/", "~", "/home/ann/"},
      {"/", "~/a", "/a"},
      {"/home/ann", "~//a", "/home/ann//a"},
      {"/home/ann", "~bob/x", "~bob/x"},
      {"/home/ann", "~bob", "~bob"},
      {"/home/ann", "~~", "~~"},
      {"/home/ann", "/usr/~/x", "/usr/~/x"},
      {"/home/ann", "a/~", "a/~"},
      {"/home/ann", " ~/x", " ~/x"},
      {"/home/ann", "", ""},
      {"/home/ann", "/abs/path", "/abs/path"},
      {"/home/ann", "relative", "relative"},
  };
  for (const auto& c : cases) {
    const HomeGuard home(c.home);
    EXPECT_EQ(expandTilde(c.path), c.expected) << c.home << " " << c.path;
  }
}

TEST(Text, ExpandTildeFallsBackToUserDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  const bool known = entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0';
  // Copied at once, because getpwuid answers with static storage that a later lookup may
  // overwrite.
  const std::string userHome = known ? entry->pw_dir : "";
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const HomeGuard guard(home);
    EXPECT_EQ(expandTilde("~"), known ? userHome : "~");
    // A database folder "/home/ann" makes this "/home/ann/x" and "/" makes it "/x"; with no folder
    // known the path must come back as it was.
    EXPECT_EQ(expandTilde("~/x"),
              known ? (userHome.ends_with('/') ? userHome : userHome + "/") + "x" : "~/x");
  }
}

}  // namespace
