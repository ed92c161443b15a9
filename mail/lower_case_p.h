#pragma once

// Lower-casing of message texts for condition evaluation, exactly as platform::lowercased does
// it but cheaper for mail: ASCII text byte by byte in place, and other text through a small
// per-thread memory of recent answers, since a stream of mail repeats its names, subjects and
// headers. Any thread; each thread has its own memory, so no locks.

#include <string>
#include <string_view>

namespace mail_text {

// Whether every byte of `text` is below 0x80.
[[nodiscard]] bool isAscii(std::string_view text);

// `text` becomes platform::lowercased(text).
void lowercaseInPlace(std::string& text);

}  // namespace mail_text
