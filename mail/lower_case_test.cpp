#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/lower_case_p.h"
#include "platform/text.h"

namespace {

using mail_text::lowercaseInPlace;

std::string loweredInPlace(std::string text) {
  lowercaseInPlace(text);
  return text;
}

// Every ASCII byte, starting at each of the first eight places, so that each meets both the
// eight-byte steps and the tail.
std::vector<std::string> everyAsciiByte() {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::vector<std::string> texts;
  for (std::size_t shift = 0; shift < 8; ++shift) texts.push_back(all.substr(shift));
  return texts;
}

// Texts where a shortcut could part from the Unicode case mapping.
const std::vector<std::string>& trickyTexts() {
  static const std::vector<std::string> texts = {
      "",
      "invoice",
      "MiXeD CaSe 42 @EXAMPLE.ORG [x]{y}",
      "Grégoire Lefèvre <GREGOIRE@exemple.fr>",
      "ÉCOLE",
      "Straße",
      "STRASSE",
      "GROẞ",           // capital sharp s lowers to ß
      "İstanbul",       // dotted capital I gives i + U+0307
      "ISTANBUL ılık",  // I gives i; dotless ı stays
      "ΣΟΦΟΣ ΣΑ Σ.",    // final and non-final sigma
      "МОСКВА",
      "ＡＢＣ",
      "日本語",
      "😀 SMILE",
      std::string("A\0B", 3),                             // NUL passes through
      "\xff",                                             // ill-formed bytes become U+FFFD
      "Caf\xc3",                                          // truncated sequence at the end
      "\xc3\x28 ok",                                      // bad continuation byte
      "\xed\xa0\x80",                                     // encoded surrogate
      "@AZ[`az{ 0123456789 abcdefghij KLMNOPQRSTUVWXYZ",  // the bytes around the letters
      "ASCII FOR SIXTEEN BYTES THEN É",
      std::string(300, 'X') + "Ä",  // longer than what is remembered
  };
  return texts;
}

TEST(LowercaseInPlace, GivesExactlyWhatTheUnicodeMappingGives) {
  auto texts = trickyTexts();
  for (auto& ascii : everyAsciiByte()) texts.push_back(std::move(ascii));
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::Message() << '"' << text << '"');
    const auto expected = platform::lowercased(text);
    // The second time a non-ASCII text is answered from memory.
    EXPECT_EQ(loweredInPlace(text), expected);
    EXPECT_EQ(loweredInPlace(text), expected);
  }
}

TEST(LowercaseInPlace, RemembersNoWrongAnswerWhenTextsShareOrLoseASlot) {
  // Far more distinct texts than there are slots, each asked twice in a row and again after all
  // the others have pushed it out; texts that differ only in case share nothing.
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back("Jürgen " + std::to_string(i));
    texts.push_back("JÜRGEN " + std::to_string(i));
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) {
      const auto expected = platform::lowercased(text);
      ASSERT_EQ(loweredInPlace(text), expected) << text;
      ASSERT_EQ(loweredInPlace(text), expected) << text;
    }
  }
}

TEST(LowercaseInPlace, TellsAsciiByEveryByte) {
  EXPECT_TRUE(mail_text::isAscii(""));
  EXPECT_TRUE(mail_text::isAscii(std::string("a\0\x7f", 3)));
  EXPECT_FALSE(mail_text::isAscii(std::string(40, 'a') + "\x80"));
  EXPECT_FALSE(mail_text::isAscii("\xff" + std::string(40, 'a')));
}

}  // namespace
