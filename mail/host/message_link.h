#pragma once

// The mail application's own link to a message: "message:" followed by the message's library ID
// in decimal ("message:1234"). Opening it (platform::Application::openURL) makes the mail
// application show the message with that library ID; the mail host's URL handler answers it.
// Pure functions; any thread.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mailhost {

inline constexpr std::string_view kMessageLinkPrefix = "message:";

[[nodiscard]] inline std::string messageLink(std::uint32_t libraryID) {
  return std::string(kMessageLinkPrefix) + std::to_string(libraryID);
}

// The library ID a message link names, or nothing when `link` is no such link (other text, no
// digits, anything after them, or a number beyond 32 bits).
[[nodiscard]] inline std::optional<std::uint32_t> libraryIDFromMessageLink(std::string_view link) {
  if (!link.starts_with(kMessageLinkPrefix)) return std::nullopt;
  const std::string_view digits = link.substr(kMessageLinkPrefix.size());
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace mailhost
