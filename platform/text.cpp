/*
 * Lower-cases UTF-8 text and expands a leading tilde in a path. ASCII text is handled byte by
 * byte, while other text goes through ICU's UTF-16 strings and back. The home folder comes from
 * HOME or else the user database, and a path that cannot be expanded is returned unchanged.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <pwd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace platform {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An empty HOME counts as unset, so a returned folder is never empty; expandTilde relies on that
// when it calls back().
std::optional<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // Copied because pw_dir points into the local buffer.
  return std::string(found->pw_dir);
}

}  // namespace

std::string lowercased(std::string_view utf8) {
  // ASCII text (most of mail headers) lower-cases byte by byte, the same as Unicode's mapping.
  if (isAscii(utf8)) {
    std::string result(utf8);
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would map
  // "I" to a dotless i.
  text.toLower(icu::Locale::getRoot());
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::string expandTilde(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::string(path);  // "~user..." stays
  const std::optional<std::string> home = homeFolder();
  if (!home) return std::string(path);
  std::string_view rest = path.substr(1);  // "" or "/..."
  std::string result = *home;
  // Avoids a double slash: "~/Mail" with home "/" gives "/Mail", not "//Mail".
  if (!rest.empty() && result.back() == '/') rest.remove_prefix(1);
  result.append(rest);
  return result;
}

}  // namespace platform
