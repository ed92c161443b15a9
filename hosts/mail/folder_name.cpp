/*
 * Turns folder names from UTF-8 into modified UTF-7 or percent-encoded text and back, and tells
 * why a text cannot name one folder level. The encoding side reads its input through
 * nextCodePoint, which answers U+FFFD for ill-formed bytes instead of failing, so
 * encodeModifiedUtf7 and validUtf8 accept whatever bytes they get. The two decoders are strict:
 * the first malformed piece makes them drop what they have built and answer nothing.
 * folderComponentProblem uses validUtf8 as a test, because only well-formed text comes through it
 * unchanged. No state is kept between calls.
 */
#include "hosts/mail/folder_name.h"

#include <cstdint>
#include <vector>

namespace maildir {

namespace {

// A character's position is its six-bit value, for writing in flushRun and for reading in
// base64Value. The last one is "," where ordinary base64 has "/", which a file name cannot hold.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`; ill-formed input (overlong forms,
// surrogates, values past U+10FFFF, cut-off sequences) gives U+FFFD and skips one byte.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  // Callers must pass an `i` below text.size(); the lead byte is read without a check.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Tested before the loop so that byte(i + k) stays inside the text. Only one byte is skipped, so
  // a text ending in E2 82 gives two U+FFFD: one for the cut-off lead, one for the stray
  // continuation byte.
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char continuation = byte(i + k);
    if ((continuation & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (continuation & 0x3F);
  }
  // `minimum` is the smallest value that needs this many bytes, so a smaller one is an overlong
  // form: C0 AF would otherwise read as 0x2F, a "/" that no byte comparison for "/" had seen.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return value;
}

// Does not check `c`: callers pass only U+FFFD, a 16-bit unit that is no surrogate, or the value
// of a complete surrogate pair.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isPrintableAscii(char32_t c) { return c >= 0x20 && c <= 0x7E; }

// Writes the pending UTF-16 units as one "&...-" run.
void flushRun(std::string& out, std::vector<std::uint16_t>& units) {
  if (units.empty()) return;
  out += '&';
  // Bits already written are not cleared. They drop off the top or are masked away by 0x3F, and at
  // most four unwritten bits remain when the next 16 come in.
  std::uint32_t bits = 0;
  int count = 0;
  for (const std::uint16_t unit : units) {
    bits = (bits << 16) | unit;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out += kBase64[(bits >> count) & 0x3F];
    }
  }
  // Left-over bits are padded with zeros on the right. U+00E9 gives the digits 0 and 14 and leaves
  // 1001, which becomes 100100 = 36, so the run is "&AOk-".
  if (count > 0) out += kBase64[(bits << (6 - count)) & 0x3F];
  out += '-';
  units.clear();
}

// Gives -1 for a character outside the alphabet, which includes the "=" and "/" of ordinary
// base64.
int base64Value(char c) {
  const std::size_t at = kBase64.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string encodeModifiedUtf7(std::string_view utf8) {
  std::string out;
  std::vector<std::uint16_t> units;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = nextCodePoint(utf8, i);
    if (isPrintableAscii(c)) {
      // The pending run has to go out before the plain character, or the text would change order.
      flushRun(out, units);
      out += static_cast<char>(c);
      if (c == '&') out += '-';
    } else if (c < 0x10000) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else {
      // Beyond 16 bits a character takes two units. For U+1F600, v is 0xF600, giving 0xD83D from
      // its upper ten bits and 0xDE00 from its lower ten.
      const char32_t v = c - 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
    }
  }
  flushRun(out, units);
  return out;
}

std::optional<std::string> decodeModifiedUtf7(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (!isPrintableAscii(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // "-" is not a base64 digit here, so the first one after "&" ends the run; "&-" is an empty
    // run and stands for "&" itself.
    const std::size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int count = 0;
    // 0 when no high surrogate waits for its low half (0 is never a surrogate).
    std::uint16_t highSurrogate = 0;
    for (std::size_t k = i + 1; k < end; ++k) {
      const int value = base64Value(name[k]);
      if (value < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      count += 6;
      if (count < 16) continue;
      count -= 16;
      const auto unit = static_cast<std::uint16_t>((bits >> count) & 0xFFFF);
      // Keeps only the bits not yet used, so that the test after the loop sees the padding alone.
      // For "&AOk-" the 18 bits hold 932; 932 >> 2 is 0xE9, and the two bits left are zero.
      bits &= (1u << count) - 1;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (highSurrogate != 0) return std::nullopt;
        highSurrogate = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (highSurrogate == 0) return std::nullopt;
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(highSurrogate) - 0xD800) << 10) +
                            (unit - 0xDC00));
        highSurrogate = 0;
      } else {
        // A high surrogate must be followed directly by its low half. Printable ASCII has to stand
        // for itself, so "&AEE-", a run for "A", is refused.
        if (highSurrogate != 0 || isPrintableAscii(unit)) return std::nullopt;
        appendUtf8(out, unit);
      }
    }
    // What is left must be fewer than six padding bits, all zero.
    if (highSurrogate != 0 || count >= 6 || bits != 0) return std::nullopt;
    i = end + 1;
  }
  return out;
}

std::optional<std::string> folderComponentProblem(std::string_view component, bool dotSeparates) {
  if (component.empty()) return "a folder name cannot be empty";
  if (component == "." || component == "..") return "a folder cannot be named \".\" or \"..\"";
  // validUtf8 changes a text only where it is ill-formed, so a difference means bad UTF-8. A
  // genuine U+FFFD in the name passes.
  if (validUtf8(component) != component) return "a folder name must be UTF-8 text";
  for (const char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "a folder name cannot hold control characters";
    if (c == '/') return "a folder name cannot hold \"/\"";
    if (c == '.' && dotSeparates) return "a Maildir++ folder name cannot hold \".\"";
  }
  return std::nullopt;
}

std::string percentEncodeComponent(std::string_view component) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" must be among the escaped bytes, or percentDecodeComponent could not tell a literal one
    // from an escape: "50%/a" becomes "50%25%2Fa".
    if (byte <= 0x20 || byte == 0x7F || c == '%' || c == '/' || c == '?' || c == '#') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> percentDecodeComponent(std::string_view component) {
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] != '%') {
      out += component[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 is 2 and the size is 2, so nothing is
    // answered.
    if (i + 2 >= component.size()) return std::nullopt;
    const int high = hexValue(component[i + 1]);
    const int low = hexValue(component[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // The decoded byte may be anything, "/" or a control character included;
    // folderComponentProblem is the check for a folder name.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = nextCodePoint(text, i);
    // U+FFFD comes back both for a bad byte, where `i` moved by one, and for a genuine EF BF BD,
    // where it moved by three. Only the bad byte is replaced; the genuine one is copied like other
    // text.
    if (c == kReplacement && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
      appendUtf8(out, kReplacement);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace maildir
