#include "hosts/mail/durable_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"

namespace maildir {

namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int error) {
  throw platform::Exception("MaildirWriteError",
                            std::string(what) + ": " + path.string() + ": " + std::strerror(error));
}

// Closes a descriptor when it ends, unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return m_fd; }
  // Closes now and answers close's errno, or 0.
  int close() {
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail("write", path, errno);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Gives `from` the name `to` unless `to` exists. Returns 0 or the errno of the failure.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link cannot replace a file either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP) return errno;
  // No hard links either (some network and FUSE file systems): check, then rename. Between the
  // check and the rename another writer could take the name; unique names make that unlikely.
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

enum class WhenMissing { Fail, Skip };

void fsyncFolder(const std::filesystem::path& folder, WhenMissing whenMissing) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (whenMissing == WhenMissing::Skip && (errno == ENOENT || errno == ENOTDIR)) return;
    fail("open folder", folder, errno);
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) fail("flush folder", folder, errno);
}

}  // namespace

FolderFlushes::FolderFlushes()
    : m_flushFolder(
          [](const std::filesystem::path& folder) { fsyncFolder(folder, WhenMissing::Skip); }) {}

FolderFlushes::FolderFlushes(FlushFolder flushFolder) : m_flushFolder(std::move(flushFolder)) {}

std::size_t FolderFlushes::indexOf(const std::filesystem::path& folder) {
  const auto found = std::find(m_folders.begin(), m_folders.end(), folder);
  if (found != m_folders.end()) return static_cast<std::size_t>(found - m_folders.begin());
  m_folders.push_back(folder);
  return m_folders.size() - 1;
}

void FolderFlushes::renamed(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::pair<std::size_t, std::size_t> rename{indexOf(from), indexOf(to)};
  if (rename.first == rename.second) return;
  if (std::find(m_renames.begin(), m_renames.end(), rename) == m_renames.end()) {
    m_renames.push_back(rename);
  }
}

void FolderFlushes::changed(const std::filesystem::path& folder) { (void)indexOf(folder); }

void FolderFlushes::flush() {
  // A handful of folders at most (a batch's sources and destinations), so the order is found by
  // looking at every rename again for each folder.
  std::vector<bool> flushed(m_folders.size(), false);
  const auto waitsForAnother = [&](std::size_t folder) {
    return std::any_of(m_renames.begin(), m_renames.end(), [&](const auto& rename) {
      return rename.first == folder && !flushed[rename.second];
    });
  };
  std::optional<platform::Exception> failure;
  for (std::size_t left = m_folders.size(); left > 0; --left) {
    std::optional<std::size_t> next;
    for (std::size_t folder = 0; folder < m_folders.size() && !next; ++folder) {
      if (!flushed[folder] && !waitsForAnother(folder)) next = folder;
    }
    // Names moved both ways between folders (a cycle): no order keeps every one of them safe,
    // so the first folder left goes next.
    for (std::size_t folder = 0; folder < m_folders.size() && !next; ++folder) {
      if (!flushed[folder]) next = folder;
    }
    flushed[*next] = true;
    try {
      m_flushFolder(m_folders[*next]);
    } catch (const platform::Exception& error) {
      // The other folders are still flushed: their changes are as much at risk.
      if (!failure) failure = error;
    }
  }
  m_folders.clear();
  m_renames.clear();
  if (failure) throw *failure;
}

void syncFolder(const std::filesystem::path& folder) { fsyncFolder(folder, WhenMissing::Fail); }

void copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& temporary,
                     const std::filesystem::path& final, FolderFlushes& later) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) fail("open", source, errno);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) fail("read status", source, errno);
  if (!S_ISREG(status.st_mode)) fail("copy", source, EINVAL);

  FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            (status.st_mode & 0666) | 0600));
  if (out.get() < 0) fail("create", temporary, errno);
  // From here on a failure removes the half-written temporary file before it is reported.
  try {
    std::array<char, 64 * 1024> buffer{};
    while (true) {
      const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail("read", source, errno);
      if (got == 0) break;
      writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got), temporary);
    }
    const std::array<timespec, 2> times = {status.st_atim, status.st_mtim};
    if (::futimens(out.get(), times.data()) != 0) fail("set modification time", temporary, errno);
    if (::fsync(out.get()) != 0) fail("flush", temporary, errno);
    if (const int error = out.close(); error != 0) fail("close", temporary, error);
    if (const int error = renameNoReplace(temporary, final); error != 0) {
      fail("rename", final, error);
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  later.changed(final.parent_path());
}

void copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& temporary,
                     const std::filesystem::path& final) {
  FolderFlushes now;
  copyFileDurably(source, temporary, final, now);
  now.flush();
}

RenameOutcome renameWithoutReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to, FolderFlushes& later) {
  const int error = renameNoReplace(from, to);
  if (error == EXDEV) return RenameOutcome::OtherFileSystem;
  if (error != 0) fail("rename", from, error);
  later.renamed(from.parent_path(), to.parent_path());
  return RenameOutcome::Renamed;
}

RenameOutcome renameWithoutReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  FolderFlushes now;
  const RenameOutcome outcome = renameWithoutReplacing(from, to, now);
  now.flush();
  return outcome;
}

void writeFileDurably(const std::filesystem::path& path, std::string_view content) {
  FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) fail("create", path, errno);
  try {
    writeAll(out.get(), content.data(), content.size(), path);
    if (::fsync(out.get()) != 0) fail("flush", path, errno);
    if (const int error = out.close(); error != 0) fail("close", path, error);
    syncFolder(path.parent_path());
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

void removeDurably(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) fail("remove", path, errno);
  syncFolder(path.parent_path());
}

}  // namespace maildir
