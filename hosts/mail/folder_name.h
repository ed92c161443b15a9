#pragma once

// Folder names of a Maildir account: the modified UTF-7 form that Maildir++ folders carry on
// disk, the checks that keep a folder name from reaching outside its account, and the
// percent-encoded components of mailbox URL texts. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace maildir {

// `utf8` in modified UTF-7 (printable ASCII stands for itself, "&" is "&-", everything else is a
// "&...-" run of modified base64 over UTF-16). Each invalid UTF-8 sequence is encoded as U+FFFD.
[[nodiscard]] std::string encodeModifiedUtf7(std::string_view utf8);

// The UTF-8 text of a modified UTF-7 name, or nothing when `name` is not well-formed modified
// UTF-7 (a bare "&", a byte outside printable ASCII, bad base64, leftover bits, an unpaired
// surrogate, or a run that encodes printable ASCII).
[[nodiscard]] std::optional<std::string> decodeModifiedUtf7(std::string_view name);

// Why `component` cannot name one level of a folder, or nothing when it can: it must be valid
// UTF-8, not empty, not "." or "..", and hold no "/", no control character and, when
// `dotSeparates` (Maildir++, where "." separates levels on disk), no ".".
[[nodiscard]] std::optional<std::string> folderComponentProblem(std::string_view component,
                                                                bool dotSeparates);

// `component` for a URL text: "%", "/", "?", "#", blanks and control characters become %XX;
// other bytes (UTF-8 included) stay as they are.
[[nodiscard]] std::string percentEncodeComponent(std::string_view component);

// The text of a percent-encoded component, or nothing when a "%" is not followed by two
// hexadecimal digits.
[[nodiscard]] std::optional<std::string> percentDecodeComponent(std::string_view component);

// `text` as valid UTF-8: each ill-formed sequence becomes U+FFFD.
[[nodiscard]] std::string validUtf8(std::string_view text);

}  // namespace maildir
