#pragma once

// Test support for the file-system fault tests: mounts made for one test (a small tmpfs, a
// read-only view of a folder) in a mount namespace of the test process's own, so they are seen
// only by the test and its children and vanish with the process even when it dies.
//
// Needs the right to mount (root here). One thread: the namespace is entered before any thread
// of the test starts.

#include <filesystem>
#include <memory>
#include <string>

#include <sched.h>
#include <sys/mount.h>

namespace maildir_testing {

// Enters the process's own mount namespace, once; false when that is not permitted.
inline bool canMount() {
  static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// A mount on a folder, undone when it ends.
class MountGuard {
 public:
  // A tmpfs of `sizeBytes` on `folder`; null when it cannot be mounted.
  static std::unique_ptr<MountGuard> tmpfs(const std::filesystem::path& folder,
                                           std::size_t sizeBytes) {
    if (!canMount()) return nullptr;
    const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
    return std::unique_ptr<MountGuard>(new MountGuard(folder));
  }

  // `folder` seen read-only at its own place; null when it cannot be mounted.
  static std::unique_ptr<MountGuard> readOnly(const std::filesystem::path& folder) {
    if (!canMount()) return nullptr;
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return nullptr;
    auto guard = std::unique_ptr<MountGuard>(new MountGuard(folder));
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return nullptr;
    }
    return guard;
  }

  ~MountGuard() { ::umount2(m_folder.c_str(), MNT_DETACH); }
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

 private:
  explicit MountGuard(std::filesystem::path folder) : m_folder(std::move(folder)) {}
  std::filesystem::path m_folder;
};

}  // namespace maildir_testing
