#pragma once

// Names of message files in a Maildir folder. A file in new/ is named by its unique name alone;
// a file in cur/ carries an info part after ":", "2," followed by its flag letters in ASCII
// order ("1700000000.M1P2Q3.host:2,FS"). Letters we do not act on (replied "R", draft "D",
// keywords "a".."z") are kept as they are. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace maildir {

// The flag letters the library acts on.
inline constexpr char kSeenLetter = 'S';
inline constexpr char kFlaggedLetter = 'F';
inline constexpr char kTrashedLetter = 'T';

// The flag-word bit of a message marked deleted ("T"), beside the read and flagged bits of
// mailhost::message_flags.
inline constexpr std::uint32_t kDeletedFlag = 2;

struct FileName {
  // Everything before the first ":".
  std::string unique;
  // Everything after it, or nothing when the name has no ":".
  std::optional<std::string> info;
};

[[nodiscard]] FileName parseFileName(std::string_view name);

// The flag letters of a file name: what follows ":2,", or "" when the info part is missing or of
// another version.
[[nodiscard]] std::string flagLetters(std::string_view name);

// `letters` without repeats, in ASCII order.
[[nodiscard]] std::string normalisedLetters(std::string_view letters);

// `letters` with `letter` added (when `set`) or removed, normalised.
[[nodiscard]] std::string lettersWith(std::string_view letters, char letter, bool set);

// The cur/ file name for `unique` with `letters`: unique + ":2," + the normalised letters.
[[nodiscard]] std::string curFileName(std::string_view unique, std::string_view letters);

// The key a message keeps across renames: its unique name without a synchroniser's ",U=<n>"
// part, which such tools rewrite when they renumber a folder.
[[nodiscard]] std::string indexKey(std::string_view unique);

// The flag word (mailhost::message_flags plus kDeletedFlag) of `letters`.
[[nodiscard]] std::uint32_t flagWord(std::string_view letters);

// A unique name no other delivery on this machine uses:
// "<seconds>.M<microseconds>P<pid>Q<count>R<random>.<host>", with "/", ":" and "," in the host
// name written as \057, \072 and \054. Thread-safe.
[[nodiscard]] std::string newUniqueName();

}  // namespace maildir
