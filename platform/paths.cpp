/*
 * Translates stored paths into real ones through one process-wide mapping. The mapping is an
 * immutable object behind an atomic shared pointer: setPathMapping swaps in a new object, and
 * readers keep whichever one they loaded. resolvePath tries the home folder first, then the other
 * stored folders in order, and the first match decides the result.
 */
#include "platform/paths.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

std::atomic<std::shared_ptr<const PathMapping>>& installedMapping() {
  static std::atomic<std::shared_ptr<const PathMapping>> mapping{
      std::make_shared<const PathMapping>(defaultPathMapping())};
  return mapping;
}

std::string_view withoutTrailingSlash(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

// The part of `path` after `folder` ("" or starting with "/"), when `path` is `folder` or lies
// below it; `folder` is written without a trailing slash.
std::optional<std::string_view> restBelow(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return std::nullopt;
  std::string_view rest = path.substr(folder.size());
  // For "~user/a" and the folder "~" the rest is "user/a", which has no leading slash, so the path
  // does not count as below the folder.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

// `root` followed by `rest` ("" or "/..."), without doubling the slash between them.
std::string join(std::string_view root, std::string_view rest) {
  std::string result(root);
  // With root "/srv/a/" and rest "/b.caf" the rest loses its slash and the result is
  // "/srv/a/b.caf".
  if (!rest.empty() && !result.empty() && result.back() == '/') rest.remove_prefix(1);
  result.append(rest);
  return result;
}

}  // namespace

PathMapping defaultPathMapping() {
  return PathMapping{std::string(kStoredSystemSoundsFolder), std::string(kStoredDataFolder),
                     std::string(kStoredPreferenceBundlesFolder), std::string()};
}

PathMapping setPathMapping(PathMapping mapping) {
  auto previous =
      installedMapping().exchange(std::make_shared<const PathMapping>(std::move(mapping)));
  return *previous;
}

PathMapping pathMapping() { return *installedMapping().load(); }

std::string resolvePath(std::string_view storedPath) {
  // Holding one snapshot for the whole call keeps the strings that folders points to alive if
  // another thread installs a new mapping.
  const std::shared_ptr<const PathMapping> mapping = installedMapping().load();

  if (auto rest = restBelow(storedPath, kStoredHomeFolder)) {
    if (mapping->home.empty()) return expandTilde(storedPath);
    return join(mapping->home, *rest);
  }

  const std::pair<std::string_view, const std::string*> folders[] = {
      {kStoredSystemSoundsFolder, &mapping->systemSounds},
      {kStoredDataFolder, &mapping->data},
      {kStoredPreferenceBundlesFolder, &mapping->preferenceBundles},
  };
  for (const auto& [stored, real] : folders) {
    // Without its trailing slash the stored folder also matches a path that is the folder itself;
    // the rest is then empty and the result is the mapped folder as written.
    if (auto rest = restBelow(storedPath, withoutTrailingSlash(stored))) {
      if (real->empty()) return std::string(storedPath);
      return join(*real, *rest);
    }
  }
  return std::string(storedPath);
}

}  // namespace platform
