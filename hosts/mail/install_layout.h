#pragma once

// Where the mail host finds what it loads, and what the system's stored platform paths mean on
// this machine. The host runs from one of two layouts, both found from the executable's own
// folder:
//
//   build tree:  <build>/bin/quillsort, <build>/lib/libQuillsort.so,
//   <build>/lib/libquillsort_maps.so,
//                <build>/share/quillsort/... (made by the build, see below)
//   installed:   <prefix>/bin/quillsort, <prefix>/lib/quillsort/libQuillsort.so (and the maps
//                library beside it), <prefix>/share/quillsort/...
//
// The share folder holds the data folder's sounds/ and commands/ (what "/usr/share/quillsort/"
// stands for), system-sounds/ with new-mail.caf (for "/System/Library/Audio/UISounds/") and
// PreferenceBundles/QuillsortSettings.bundle/Flag.png (for "/Library/PreferenceBundles/"), and
// web/ with the web mail view's pages. When a folder is missing there, the system sounds and the
// pages fall back to those of the source tree the program was built from, and the other folders
// stay where they are stored. "~" maps to
// the user's home folder.
//
// Pure apart from looking at the file system; any thread.

#include <filesystem>
#include <optional>

#include "platform/paths.h"

namespace mail_host {

struct InstallLayout {
  std::filesystem::path plugin;       // the Quillsort plug-in
  std::filesystem::path mapsLibrary;  // the map functions, loaded before the plug-in
  std::filesystem::path pagesFolder;  // the web mail view's pages
  platform::PathMapping mapping;
};

// The layout for the program at `executable`. `dataFolder`, when given, replaces the data
// folder found. Paths that do not exist are still answered; the caller checks them.
[[nodiscard]] InstallLayout findInstallLayout(
    const std::filesystem::path& executable,
    const std::optional<std::filesystem::path>& dataFolder);

// The running program's own file (from /proc/self/exe); empty when it cannot be read.
[[nodiscard]] std::filesystem::path currentExecutable();

}  // namespace mail_host
