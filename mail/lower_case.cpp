#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "mail/lower_case_p.h"
#include "platform/text.h"

namespace mail_text {

namespace {

// Texts up to this length are remembered; longer ones are rare in the fields conditions read.
constexpr std::size_t kLongestRemembered = 256;
// Remembered answers per thread, each slot holding the last text whose hash fell on it.
constexpr std::size_t kSlots = 512;

constexpr std::size_t kWord = sizeof(std::uint64_t);
constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kTopBits = 0x80 * kEachByte;

std::uint64_t wordAt(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, kWord);
  return word;
}

// Eight ASCII bytes with each of "A" to "Z" made lower case. Each byte is below 0x80, so adding
// to it never carries into the next: a byte gets its top bit from the first sum when it is "A" or
// above and from the second when it is above "Z", and the difference becomes the 0x20 between
// the cases.
std::uint64_t lowercasedAsciiWord(std::uint64_t word) {
  const std::uint64_t atLeastA = word + (0x80 - 'A') * kEachByte;
  const std::uint64_t aboveZ = word + (0x80 - 'Z' - 1) * kEachByte;
  const std::uint64_t upper = atLeastA & ~aboveZ & kTopBits;
  return word | (upper >> 2);
}

struct Remembered {
  bool used = false;
  std::string text;
  std::string lowered;
};

}  // namespace

bool isAscii(std::string_view text) {
  // Eight bytes at a time: a byte of 0x80 or more has its top bit set.
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + kWord <= text.size(); i += kWord) seen |= wordAt(text.data() + i);
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & kTopBits) == 0;
}

void lowercaseInPlace(std::string& text) {
  if (isAscii(text)) {
    // The mapping of the ASCII letters is all Unicode lower-casing does to ASCII text.
    std::size_t i = 0;
    for (; i + kWord <= text.size(); i += kWord) {
      const std::uint64_t lowered = lowercasedAsciiWord(wordAt(text.data() + i));
      std::memcpy(text.data() + i, &lowered, kWord);
    }
    for (; i < text.size(); ++i) {
      if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
    return;
  }
  if (text.size() > kLongestRemembered) {
    text = platform::lowercased(text);
    return;
  }
  thread_local std::array<Remembered, kSlots> remembered;
  Remembered& slot = remembered[std::hash<std::string_view>{}(text) % kSlots];
  if (!slot.used || slot.text != text) {
    slot.lowered = platform::lowercased(text);
    slot.text = text;
    slot.used = true;
  }
  text = slot.lowered;
}

}  // namespace mail_text
