#pragma once

// Test support for the Maildir library's tests: a temporary folder that holds Maildir trees and
// the index, removed at the end of the test, with helpers that deliver message files the way a
// mail delivery agent or another mail program would.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hosts/mail/maildir_config.h"
#include "hosts/mail/maildir_library.h"

namespace maildir_testing {

namespace fs = std::filesystem;

inline constexpr const char* kHelloMessage =
    "From: Ann Example <ann@example.com>\n"
    "To: Bob <bob@example.com>, carol@example.com\n"
    "Cc: \"Doe, Dan\" <dan@example.com>\n"
    "Subject: =?utf-8?q?Hello_w=C3=B6rld?=\n"
    "Message-ID: <hello@example.com>\n"
    "X-Label: one\n"
    "X-Label: two\n"
    "\n"
    "Body.\n";

// Makes cur/, new/ and tmp/ in `folder` and answers it.
inline fs::path makeMaildir(const fs::path& folder) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder / sub);
  return folder;
}

// Writes `content` to `folder`/`sub`/`name` with the modification time `mtime` (seconds since
// the epoch) and answers the path.
inline fs::path deliver(const fs::path& folder, const std::string& sub, const std::string& name,
                        const std::string& content = kHelloMessage, long mtime = 1600000000) {
  const fs::path path = folder / sub / name;
  std::ofstream(path, std::ios::binary) << content;
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  return path;
}

inline std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline long mtimeOf(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mtim.tv_sec;
}

// The names of the files in `folder`, sorted.
inline std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class MaildirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("quillsort-maildir-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    makeMaildir(work());
  }
  void TearDown() override { fs::remove_all(m_root); }

  [[nodiscard]] const fs::path& root() const { return m_root; }

  // An account "work" at root()/work (a Maildir from the start of the test), with `trash` as its
  // trash folder.
  [[nodiscard]] maildir::MaildirConfig configWithWork(
      std::vector<std::string> trash = {},
      maildir::FolderLayout layout = maildir::FolderLayout::Automatic) const {
    maildir::MaildirConfig config;
    maildir::AccountConfig work;
    work.name = "work";
    work.displayName = "Work";
    work.path = m_root / "work";
    work.trash = std::move(trash);
    work.layout = layout;
    config.accounts.push_back(std::move(work));
    config.indexPath = m_root / "index" / "library.sqlite";
    return config;
  }

  [[nodiscard]] fs::path work() const { return m_root / "work"; }

 private:
  fs::path m_root;
};

}  // namespace maildir_testing
