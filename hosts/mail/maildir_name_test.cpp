/*
 * Checks the Maildir name functions and, in the FolderNameTest cases, how folder names are
 * encoded, decoded and refused. The tables are walked with non-fatal expectations that carry the
 * row's name or input, so a failing row is identified and the rows after it still run.
 */
#include "hosts/mail/maildir_name.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "hosts/mail/folder_name.h"
#include "mail/host/mail_library.h"

namespace {

using namespace maildir;

TEST(MaildirNameTest, FlagLettersAreReadFromTheVersionTwoInfoOnly) {
  struct Case {
    const char* name;
    const char* file;
    const char* letters;
    std::uint32_t word;
  };
  // The letters R, a and b come back from the name but add no bit to the word. An info part that
  // starts with "1," gives no letters, so its S must not count as read.
  const Case cases[] = {
      {"new/ name", "1700.M1P2.host", "", 0},
      {"no letters", "1700.M1P2.host:2,", "", 0},
      {"seen", "1700.M1P2.host:2,S", "S", mailhost::message_flags::kRead},
      {"flagged and seen", "1700.M1P2.host:2,FS", "FS",
       mailhost::message_flags::kRead | mailhost::message_flags::kFlagged},
      {"trashed", "1700.M1P2.host:2,T", "T", kDeletedFlag},
      {"keywords and replied", "1700.M1P2.host:2,RSab", "RSab", mailhost::message_flags::kRead},
      {"version one info", "1700.M1P2.host:1,S", "", 0},
      {"synchroniser part", "1700.M1P2.host,U=12:2,S", "S", mailhost::message_flags::kRead},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flagLetters(c.file), c.letters) << c.name;
    EXPECT_EQ(flagWord(flagLetters(c.file)), c.word) << c.name;
  }
}

TEST(MaildirNameTest, ChangingALetterKeepsTheOthersInAsciiOrder) {
  struct Case {
    const char* letters;
    char letter;
    bool set;
    const char* expected;
  };
  // For "SSF" with D set, "SSFD" sorts to "DFSS" and loses its second S. Capitals come before
  // small letters in ASCII, hence "FRSab".
  const Case cases[] = {
      {"", 'S', true, "S"},      {"S", 'F', true, "FS"}, {"FS", 'T', true, "FST"},
      {"FS", 'S', false, "F"},   {"S", 'S', true, "S"},  {"RSab", 'F', true, "FRSab"},
      {"Sab", 'S', false, "ab"}, {"", 'T', false, ""},   {"SSF", 'D', true, "DFS"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lettersWith(c.letters, c.letter, c.set), c.expected)
        << c.letters << " " << c.letter << " " << c.set;
  }
  EXPECT_EQ(curFileName("1700.M1P2.host", "SF"), "1700.M1P2.host:2,FS");
}

TEST(MaildirNameTest, IndexKeyDropsOnlyTheSynchroniserNumber) {
  EXPECT_EQ(indexKey("1700.M1P2.host,U=12"), "1700.M1P2.host");
  EXPECT_EQ(indexKey("1700.M1P2.host,U=12,S=300"), "1700.M1P2.host,S=300");
  EXPECT_EQ(indexKey("1700.M1P2.host,S=300"), "1700.M1P2.host,S=300");
  // Not a number: not the synchroniser's part.
  EXPECT_EQ(indexKey("1700.M1P2.host,U=x"), "1700.M1P2.host,U=x");
}

TEST(MaildirNameTest, NewUniqueNamesDifferAndHoldNoInfoSeparator) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = newUniqueName();
    EXPECT_EQ(name.find_first_of(":/"), std::string::npos) << name;
    // A ",U=" in a fresh name could make indexKey cut part of it away, and the key would no longer
    // equal the name.
    EXPECT_EQ(name.find(",U="), std::string::npos) << name;
    names.insert(name);
  }
  // The set swallows repeats, so a single clash leaves it short of 1000.
  EXPECT_EQ(names.size(), 1000u);
}

TEST(FolderNameTest, ModifiedUtf7RoundTrips) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // The ü is U+00FC; its 16 bits, padded with two zero bits, split into 0, 15 and 48, which base64
  // writes as "APw". The emoji lies beyond 16 bits and goes in as the surrogate pair D83D DE00.
  const Case cases[] = {
      {"Archive", "Archive"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"日本語", "&ZeVnLIqe-"},
      {"Gelöschte Elemente", "Gel&APY-schte Elemente"},
      {"😀", "&2D3eAA-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeModifiedUtf7(c.text), c.encoded) << c.text;
    EXPECT_EQ(decodeModifiedUtf7(c.encoded), std::optional<std::string>(c.text)) << c.text;
  }
}

TEST(FolderNameTest, MalformedModifiedUtf7IsNotDecoded) {
  // Among these, "&AGE-" spells a plain "a", which has to stand for itself, "&2D0-" holds a high
  // surrogate without its partner, and "&AP-" carries 12 bits, too few for one UTF-16 unit.
  for (const char* name : {"a&b", "&", "&APw", "&A-", "&AGE-", "&2D0-", "caf\xc3\xa9", "&AP-"}) {
    EXPECT_EQ(decodeModifiedUtf7(name), std::nullopt) << name;
  }
}

TEST(FolderNameTest, NamesThatCouldLeaveTheAccountAreRefused) {
  struct Case {
    const char* name;
    bool dotSeparates;
    bool usable;
  };
  // A dot inside a name is refused only where dots separate folders, so "a.b" appears with both
  // settings.
  const Case cases[] = {
      {"Work", true, true}, {"Entwürfe", true, true}, {"..", false, false},   {".", false, false},
      {"", false, false},   {"a/b", false, false},    {"../x", false, false}, {"a.b", true, false},
      {"a.b", false, true}, {"a\nb", false, false},   {"\xff", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!folderComponentProblem(c.name, c.dotSeparates).has_value(), c.usable) << c.name;
  }
}

TEST(FolderNameTest, UrlComponentsRoundTrip) {
  for (const char* name : {"Work", "a b", "100%", "a/b", "Entwürfe", "x?y#z"}) {
    const std::string encoded = percentEncodeComponent(name);
    EXPECT_EQ(encoded.find_first_of("/ ?#"), std::string::npos) << name;
    EXPECT_EQ(percentDecodeComponent(encoded), std::optional<std::string>(name)) << name;
  }
  // An escape needs two hex digits; one cut short or made of other characters fails the whole
  // component.
  EXPECT_EQ(percentDecodeComponent("a%2"), std::nullopt);
  EXPECT_EQ(percentDecodeComponent("a%zz"), std::nullopt);
}

}  // namespace
