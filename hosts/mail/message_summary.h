#pragma once

// What the library reads of a message file: its header block only, parsed with GMime. Reading
// stops at the blank line that ends the headers, so a multi-megabyte body is never read.
// Reading never fails: a file that cannot be opened, binary garbage, NUL bytes or broken encoded
// words give the fields that could be read and leave the rest absent. Texts are valid UTF-8.
//
// Bounds for hostile input: at most kMaxHeaderBytes of header block are read (complete lines
// only; the header cut by the limit and those after it are absent), at most kMaxHeaders headers
// are kept and at most kMaxAddresses entries per address field.
//
// Thread-safe: each call parses on its own objects.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace maildir {

inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
inline constexpr std::size_t kMaxHeaders = 4096;
inline constexpr std::size_t kMaxAddresses = 2000;

struct MessageSummary {
  // Whether the file could be opened and read.
  bool readable = false;
  // Decoded from encoded words, unfolded.
  std::optional<std::string> subject;
  // The Message-ID without its angle brackets.
  std::optional<std::string> messageID;
  // The From addresses, To and Cc entries, members of groups in place of the group: each
  // "Display Name <address>" (the name quoted when it holds one of ()<>@,:;."[] or \), or the
  // bare address when there is no name.
  std::vector<std::string> senders;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  // The first sender's display name, or its address when it has none; nothing without a sender.
  std::optional<std::string> senderName;
  // Every header, in file order: its name as written and its unfolded, decoded value.
  std::vector<std::pair<std::string, std::string>> headers;

  // The values of header `name` (ASCII case ignored), in order; empty when there is none.
  [[nodiscard]] std::vector<std::string> valuesOf(std::string_view name) const;
};

// The header block of `path`: the bytes before the first empty line, cut to whole lines within
// kMaxHeaderBytes. Nothing when the file cannot be read.
[[nodiscard]] std::optional<std::string> readHeaderBlock(const std::filesystem::path& path);

// The summary of a header block (as readHeaderBlock gives it).
[[nodiscard]] MessageSummary summaryOfHeaderBlock(std::string_view block);

// The summary of the message file at `path`.
[[nodiscard]] MessageSummary readMessageSummary(const std::filesystem::path& path);

}  // namespace maildir
