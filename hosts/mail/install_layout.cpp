/*
 * Works out file locations from the executable's path by probing the file system, then fills in
 * the path mapping. The mapping starts from the platform defaults, and later steps overwrite
 * single entries, so an entry without a replacement keeps its default. Probing never throws for a
 * missing or unreadable place; it just counts as absent.
 */
#include "hosts/mail/install_layout.h"

#include <string>
#include <system_error>

#include "platform/text.h"

namespace mail_host {

namespace {

namespace fs = std::filesystem;

bool pathExists(const fs::path& path) {
  std::error_code error;
  // The error_code form keeps a failed lookup, such as a folder without search permission, from
  // throwing; it answers false.
  return fs::exists(path, error);
}

// The first of `candidates` that exists, else the first one (so messages name a real place).
fs::path firstExisting(std::initializer_list<fs::path> candidates) {
  for (const auto& candidate : candidates) {
    if (pathExists(candidate)) return candidate;
  }
  // Needs at least one candidate; the calls below pass two each.
  return *candidates.begin();
}

std::string asFolder(const fs::path& path) {
  std::string text = path.string();
  if (!text.empty() && text.back() != '/') text += '/';
  return text;
}

}  // namespace

InstallLayout findInstallLayout(const fs::path& executable,
                                const std::optional<fs::path>& dataFolder) {
  // Drops the file name and its folder: /usr/bin/quillsort gives the prefix /usr.
  const fs::path prefix = executable.parent_path().parent_path();
  const fs::path share = prefix / "share" / "quillsort";

  InstallLayout layout;
  layout.plugin = firstExisting(
      {prefix / "lib" / "quillsort" / "libQuillsort.so", prefix / "lib" / "libQuillsort.so"});
  layout.mapsLibrary = firstExisting({prefix / "lib" / "quillsort" / "libquillsort_maps.so",
                                      prefix / "lib" / "libquillsort_maps.so"});
  layout.pagesFolder =
      firstExisting({share / "web", fs::path(QUILLSORT_SOURCE_TREE) / "hosts" / "mail" / "web"});

  layout.mapping = platform::defaultPathMapping();
  // Looks for the sound file itself, so a system-sounds folder without it still leads to the
  // source tree's sounds.
  if (pathExists(share / "system-sounds" / "new-mail.caf")) {
    layout.mapping.systemSounds = asFolder(share / "system-sounds");
  } else {
    layout.mapping.systemSounds = asFolder(fs::path(QUILLSORT_SOURCE_TREE) / "platform" / "sounds");
  }
  // A folder given by the caller is taken without looking whether it exists; the share folder is
  // used only when it does.
  if (dataFolder) {
    layout.mapping.data = asFolder(*dataFolder);
  } else if (pathExists(share)) {
    layout.mapping.data = asFolder(share);
  }
  if (pathExists(share / "PreferenceBundles" / "QuillsortSettings.bundle")) {
    layout.mapping.preferenceBundles = asFolder(share / "PreferenceBundles");
  }
  layout.mapping.home = platform::expandTilde("~");
  // A "~" that comes back unchanged was not expanded, so the home entry is left empty rather than
  // holding a literal "~".
  if (layout.mapping.home == "~") layout.mapping.home.clear();
  return layout;
}

fs::path currentExecutable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

}  // namespace mail_host
