#include "model/hex_colour.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using QuillsortHexColour::colorWithHex;
using QuillsortHexColour::hex;

TEST(HexColour, ColorWithHexReadsTheLow24Bits) {
  struct Case {
    const char* text;
    unsigned red, green, blue;  // expected levels, component = level / 255
  } cases[] = {
      {"FF0000", 255, 0, 0},
      {"ff0000", 255, 0, 0},
      {"00fF00", 0, 255, 0},
      {"0000FF", 0, 0, 255},
      {"123456", 0x12, 0x34, 0x56},
      {"7F7F7F", 127, 127, 127},
      {"A123456", 0x12, 0x34, 0x56},   // seven digits: the last six count
      {"AB123456", 0x12, 0x34, 0x56},  // eight digits, all 32 bits
      {"ABC", 0x00, 0x0A, 0xBC},       // short texts are small numbers
      {"  \t\n00FF00", 0, 255, 0},     // leading white space is skipped
      {"0x00FF00", 0, 255, 0},
      {"0XFF0000", 255, 0, 0},
      {"FF0000#zz", 255, 0, 0},      // digits up to the first other character
      {"12 34 56", 0, 0, 0x12},      // a blank ends the number
      {"123456789", 255, 255, 255},  // too large for 32 bits: the largest value
      {"#FF0000", 0, 0, 0},          // no digits at the start: black
      {"", 0, 0, 0},
      {"   ", 0, 0, 0},
      {"0x", 0, 0, 0},
      {"0xG1", 0, 0, 0},  // the prefix without digits: just "0"
      {"-FF0000", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const platform::Colour colour = colorWithHex(c.text);
    ASSERT_EQ(colour.numberOfComponents(), 4u) << c.text;
    const float* components = colour.components();
    EXPECT_EQ(components[0], static_cast<float>(c.red / 255.0)) << c.text;
    EXPECT_EQ(components[1], static_cast<float>(c.green / 255.0)) << c.text;
    EXPECT_EQ(components[2], static_cast<float>(c.blue / 255.0)) << c.text;
    EXPECT_EQ(components[3], 1.0f) << c.text;
  }
}

TEST(HexColour, HexWritesTruncatedUpperCaseLevels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    platform::Colour colour;
    const char* text;
  } cases[] = {
      {"red", platform::Colour::rgba(1, 0, 0, 1), "FF0000"},
      {"halves truncate", platform::Colour::rgba(0.5f, 0.5f, 0.5f, 1), "7F7F7F"},
      {"alpha is not written", platform::Colour::rgba(0, 0, 1, 0.25f), "0000FF"},
      {"just below a level", platform::Colour::rgba(0.999f, 0.0039f, 0.004f, 1), "FE0001"},
      {"grey", platform::Colour::grey(1, 1), "000000"},
      {"dark grey", platform::Colour::grey(0.5f, 1), "000000"},
      {"out of range", platform::Colour::rgba(-0.5f, 2.0f, nan, 1), "00FF00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.colour), c.text) << c.name;
  }
}

// Each channel converts on its own, so every level of each channel against a few levels of the
// others covers the round trip.
TEST(HexColour, SixDigitTextsRoundTrip) {
  const unsigned others[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
  for (unsigned level = 0; level < 256; ++level) {
    for (unsigned a : others) {
      for (unsigned b : others) {
        for (const std::string& text : {fmt::format("{:02X}{:02X}{:02X}", level, a, b),
                                        fmt::format("{:02X}{:02X}{:02X}", a, level, b),
                                        fmt::format("{:02X}{:02X}{:02X}", a, b, level)}) {
          ASSERT_EQ(hex(colorWithHex(text)), text);
        }
      }
    }
  }
}

}  // namespace
