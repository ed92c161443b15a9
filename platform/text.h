#pragma once

// Small text helpers the platform provides: Unicode lower-casing and "~" expansion. Both are
// independent of the user's locale settings (LANG, LC_*) and safe from any thread.

#include <string>
#include <string_view>

namespace platform {

// `utf8` lower-cased by Unicode's full default case mapping (ICU, root locale), the same on every
// machine: "ÉCOLE" gives "école", "ΣΟΦΟΣ" gives "σοφος" with the final sigma, German "ß" stays
// "ß", and the Turkish dotted capital "İ" gives "i̇" ("i" followed by U+0307 COMBINING DOT
// ABOVE), never a Turkish-locale "i"; dotless "ı" stays "ı" and "I" gives "i". Text that is not
// valid UTF-8 does not fail: each ill-formed byte sequence becomes U+FFFD REPLACEMENT CHARACTER
// ("\xff" gives "\xEF\xBF\xBD"). NUL characters pass through.
[[nodiscard]] std::string lowercased(std::string_view utf8);

// `path` with a leading "~" standing alone or followed by "/" replaced by the home folder: $HOME
// when set and not empty, else the user database's entry for the current user (getpwuid_r).
// Every other path comes back unchanged, "~user/..." forms included, and so does "~" when no
// home folder is known. A home folder ending in "/" gives no doubled slash ("~/a" with HOME "/"
// gives "/a"); nothing else in the path is touched.
[[nodiscard]] std::string expandTilde(std::string_view path);

}  // namespace platform
