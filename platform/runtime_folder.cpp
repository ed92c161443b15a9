/*
 * Chooses the folder path and makes a given folder private. The choice reads a process-wide
 * setting under a mutex, then the environment, and touches no file. Preparation is a separate step
 * on whatever path the caller passes: create, open, check the owner, then tighten the mode, with
 * each refusal thrown through one helper.
 */
#include "platform/runtime_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"

namespace platform {

namespace {

struct FolderSetting {
  std::mutex mutex;
  std::string path;
};

FolderSetting& setting() {
  // Allocated once and never deleted, so threads still running during process exit can lock the
  // mutex.
  static auto* const value = new FolderSetting();
  return *value;
}

[[noreturn]] void fail(const char* name, const std::string& path, const std::string& what) {
  throw Exception(name, "Runtime folder " + path + ": " + what);
}

// Closes a descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string runtimeFolder() {
  {
    std::lock_guard lock(setting().mutex);
    // The copy is returned while the lock is held, so a concurrent setter cannot change the string
    // midway.
    if (!setting().path.empty()) return setting().path;
  }
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (runtimeDir && runtimeDir[0] == '/') return std::string(runtimeDir) + "/quillsort";
  return "/tmp/quillsort-" + std::to_string(::geteuid());
}

void setRuntimeFolder(std::string path) {
  std::lock_guard lock(setting().mutex);
  setting().path = std::move(path);
}

void prepareRuntimeFolder(const std::string& path) {
  // EEXIST says only that something has this name, perhaps a file or a link; the open and the
  // checks below decide whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("NSFileWriteUnknownError", path,
         std::string("cannot be created: ") + std::strerror(errno));
  }
  // Checked through a descriptor opened without following a link, so what is checked and what
  // is tightened are the same folder; nothing can swap it in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first because lstat may overwrite errno.
    const int error = errno;
    struct stat linkStatus {};
    if (::lstat(path.c_str(), &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode)) {
      fail("NSFileWriteNoPermissionError", path, "is a symbolic link");
    }
    // Opening a link can also fail with ENOTDIR, so the link test has to come before this one.
    if (error == ENOTDIR) fail("NSFileWriteNoPermissionError", path, "is not a folder");
    fail("NSFileWriteUnknownError", path, std::string("cannot be opened: ") + std::strerror(error));
  }
  const FdCloser closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    fail("NSFileWriteUnknownError", path,
         std::string("cannot be checked: ") + std::strerror(errno));
  }
  // Comes before fchmod because a privileged process could otherwise change the mode of another
  // user's folder.
  if (status.st_uid != ::geteuid()) {
    fail("NSFileWriteNoPermissionError", path,
         "belongs to uid " + std::to_string(status.st_uid) + ", not to uid " +
             std::to_string(::geteuid()));
  }
  // For 0755 the masked bits are 055, so the mode becomes 0700; for 0700 they are 0 and fchmod is
  // skipped.
  if ((status.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    fail("NSFileWriteUnknownError", path,
         std::string("cannot be closed to others: ") + std::strerror(errno));
  }
}

}  // namespace platform
