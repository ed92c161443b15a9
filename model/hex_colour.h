#pragma once

// Colours as the rules file stores them: six hexadecimal digits RRGGBB, upper case when written,
// with no "#" and no prefix ("FF0000" is red). The group of colour operations QuillsortHexColour:
// `colorWithHex` makes a colour from such a text, `hex` writes a colour as one. For every
// six-digit upper-case text x, hex(colorWithHex(x)) == x. Pure functions; any thread.

#include <string>
#include <string_view>

#include "platform/colour.h"

namespace QuillsortHexColour {

// Reads `text` as an unsigned 32-bit hexadecimal number: leading white space is skipped, an
// optional "0x" or "0X" prefix, then digits of either case up to the first other character. A
// number too large for 32 bits reads as the largest one. Red is bits 16-23, green 8-15, blue
// 0-7 (higher bits are ignored), each divided by 255; alpha is 1. A text with no hexadecimal
// digits gives black.
[[nodiscard]] platform::Colour colorWithHex(std::string_view text);

// The colour's red, green and blue as "RRGGBB" (each component times 255, truncated). A colour
// without exactly four components (a grey one) gives "000000". Components outside 0 to 1 are
// taken as the nearest of the two.
[[nodiscard]] std::string hex(const platform::Colour& colour);

}  // namespace QuillsortHexColour
