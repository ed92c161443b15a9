#pragma once

// What the mail view shows of a message beyond its headers: the plain-text body, and the time of
// its Date header. The body is the first text/plain part that is not an attachment, with its
// transfer encoding undone, its charset converted to UTF-8 and its line ends made "\n"; at most kMaxBodyBytes of it are
// kept (cut on a character boundary). Reading never fails: a file that cannot be read, or a
// message with no plain-text part, gives nothing.
//
// Thread-safe: each call parses on its own objects.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace maildir {

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct PlainTextBody {
  std::string text;
  // Whether the part was longer than kMaxBodyBytes and `text` holds its beginning only.
  bool truncated = false;
};

// The plain-text body of the message file at `path`, or nothing.
[[nodiscard]] std::optional<PlainTextBody> readPlainTextBody(const std::filesystem::path& path);

// The time a Date header value names, in seconds since 1970 (UTC), or nothing when it names none.
[[nodiscard]] std::optional<std::int64_t> secondsOfDateHeader(std::string_view value);

}  // namespace maildir
