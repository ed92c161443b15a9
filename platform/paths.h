#pragma once

// The path mapping: the system stores platform paths as they are on the phone (the rules file
// holds "/System/Library/Audio/UISounds/new-mail.caf", "~/Library/...", ...), and only the
// platform knows where those folders really are on this machine. The host sets one small
// process-wide mapping at start (tests set their own, see testing/path_mapping_guard.h); every
// place that opens a stored path passes it through resolvePath() first.
//
// Reading the mapping and resolving may happen on any thread; setting it is for start-up and tests.

#include <string>
#include <string_view>

namespace platform {

// The stored folders the mapping covers, as the system writes them.
inline constexpr std::string_view kStoredSystemSoundsFolder = "/System/Library/Audio/UISounds/";
inline constexpr std::string_view kStoredDataFolder =
    "/usr/share/quillsort/";  // sounds/, commands/
inline constexpr std::string_view kStoredPreferenceBundlesFolder = "/Library/PreferenceBundles/";
inline constexpr std::string_view kStoredHomeFolder = "~";

// Where each stored folder really is. A folder may be written with or without a trailing "/".
// An empty folder leaves that stored folder as it is; an empty home expands "~" with
// expandTilde() (platform/text.h: $HOME, else the user database) each time a path is resolved.
struct PathMapping {
  std::string systemSounds;       // for "/System/Library/Audio/UISounds/"
  std::string data;               // for "/usr/share/quillsort/"
  std::string preferenceBundles;  // for "/Library/PreferenceBundles/"
  std::string home;               // for "~"

  friend bool operator==(const PathMapping&, const PathMapping&) = default;
};

// The mapping in force when none was set: each folder where it is stored, home from $HOME.
[[nodiscard]] PathMapping defaultPathMapping();

// Installs `mapping` and returns the previous one.
PathMapping setPathMapping(PathMapping mapping);

// A copy of the mapping in force.
[[nodiscard]] PathMapping pathMapping();

// The real path for a stored one. A stored path that is one of the stored folders, or lies below
// one (matched on whole path components: "/usr/share/quillsortx" is not below
// "/usr/share/quillsort/"), has that folder replaced by the mapped one; "~" and "~/..." use the
// home folder ("~user" forms stay as they are). Every other path comes back unchanged. Nothing
// else is normalised: no "." or ".." is resolved, no doubled "/" is collapsed, no link is
// followed. A stored path holding ".." may so lead out of a mapped folder; the stored paths come
// from the user's own rules file, so opening what it names is the intent.
[[nodiscard]] std::string resolvePath(std::string_view storedPath);

}  // namespace platform
