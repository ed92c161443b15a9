#include "model/hex_colour.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace QuillsortHexColour {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading hexadecimal number of `text`, saturated at the largest 32-bit value; 0 when there
// are no digits.
std::uint32_t scanHex(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) {
    ++i;
  }
  // The prefix counts only when a digit follows it; otherwise the "0" is the number.
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      hexDigitValue(text[i + 2]) >= 0) {
    i += 2;
  }
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) {
      break;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      value = std::numeric_limits<std::uint32_t>::max();
    }
  }
  return static_cast<std::uint32_t>(value);
}

float channel(std::uint32_t value, int shift) {
  return static_cast<float>(static_cast<double>((value >> shift) & 0xFFu) / 255.0);
}

// A component times 255, truncated toward zero. NaN and values outside 0 to 1 are taken as the
// nearest level so the conversion stays defined.
unsigned level(float component) {
  const float scaled = component * 255.0f;
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<unsigned>(scaled);
}

}  // namespace

platform::Colour colorWithHex(std::string_view text) {
  const std::uint32_t value = scanHex(text);
  return platform::Colour::rgba(channel(value, 16), channel(value, 8), channel(value, 0), 1.0f);
}

std::string hex(const platform::Colour& colour) {
  if (colour.numberOfComponents() != 4) {
    return "000000";
  }
  const float* c = colour.components();
  return fmt::format("{:02X}{:02X}{:02X}", level(c[0]), level(c[1]), level(c[2]));
}

}  // namespace QuillsortHexColour
