#include <array>
#include <cstddef>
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

struct Remembered {
  bool used = false;
  std::string text;
  std::string lowered;
};

}  // namespace

bool isAscii(std::string_view text) {
  // Without an early exit, so that the compiler can take many bytes at a time; mail fields are
  // short.
  unsigned char seen = 0;
  for (const char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

void lowercaseInPlace(std::string& text) {
  if (isAscii(text)) {
    // The mapping of the ASCII letters is all Unicode lower-casing does to ASCII text.
    for (char& c : text) {
      const auto byte = static_cast<unsigned char>(c);
      c = static_cast<char>(byte + (static_cast<unsigned char>(byte - 'A') < 26 ? 'a' - 'A' : 0));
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
