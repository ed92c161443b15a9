/*
 * Checks the choice of folder and its preparation against the real file system, using temporary
 * folders. Two tests walk tables of cases, with a trace naming the failing row; the third applies
 * the same expectations to a missing and an open folder. Results are read back from the file
 * system or from the exception's name and reason.
 */
#include "platform/runtime_folder.h"

#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"
#include "testing/env_guard.h"
#include "testing/temp_folder.h"

namespace {

using ::testing::HasSubstr;

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits too, so a comparison with 0700 also fails if one of those is set.
mode_t permissionsOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(RuntimeFolderTest, FolderInUseFollowsTheSettingThenTheSessionThenTmp) {
  // The effective uid, as in the code under test; the real uid can differ.
  const std::string uid = std::to_string(::geteuid());
  const struct {
    const char* name;
    std::optional<std::string> xdgRuntimeDir;
    std::string set;
    std::string expected;
  } cases[] = {
      {"set by the host", "/run/user/7", "/srv/meet", "/srv/meet"},
      {"session folder", "/run/user/7", "", "/run/user/7/quillsort"},
      {"no session folder", std::nullopt, "", "/tmp/quillsort-" + uid},
      // A relative folder would depend on the working folder, so it is not used.
      {"relative session folder", "run/user/7", "", "/tmp/quillsort-" + uid},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testing_support::EnvVarGuard xdg("XDG_RUNTIME_DIR", testCase.xdgRuntimeDir);
    // Set in each row, also when empty, so the path from the first row does not carry over into
    // the later ones.
    platform::setRuntimeFolder(testCase.set);
    EXPECT_EQ(platform::runtimeFolder(), testCase.expected);
  }
  // The setting is process-wide and would outlast this test.
  platform::setRuntimeFolder("");
}

TEST(RuntimeFolderTest, MissingOrOpenFoldersAreMadePrivate) {
  testing_support::TempFolder temp;
  const std::string missing = temp.path() + "/missing";
  const std::string open = temp.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // The umask trims the mode given to mkdir, for example 0777 to 0755 under umask 022; chmod is
  // not subject to it, so the folder really starts open to everyone.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  for (const auto& path : {missing, open}) {
    SCOPED_TRACE(path);
    platform::prepareRuntimeFolder(path);
    EXPECT_EQ(permissionsOf(path), 0700u);
    // Preparing again is harmless.
    platform::prepareRuntimeFolder(path);
    EXPECT_EQ(permissionsOf(path), 0700u);
  }
}

TEST(RuntimeFolderTest, UnsafeFoldersAreRefused) {
  testing_support::TempFolder temp;
  const std::string target = temp.path() + "/target";
  // The target would pass every check by itself, so a refusal of the link is due to the link
  // alone.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const std::string link = temp.path() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string file = temp.path() + "/file";
  std::ofstream(file) << "x";
  const std::string foreign = temp.path() + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
  // Giving a folder to another uid normally needs privilege. Without it the folder stays ours, and
  // preparing it would succeed and tighten it, so the foreign case is skipped below.
  const bool canChown = ::chown(foreign.c_str(), 65534, 65534) == 0;

  const struct {
    const char* name;
    std::string path;
    const char* exceptionName;
    std::string reason;
  } cases[] = {
      {"symbolic link", link, "NSFileWriteNoPermissionError", "is a symbolic link"},
      {"regular file", file, "NSFileWriteNoPermissionError", "is not a folder"},
      {"another user's folder", foreign, "NSFileWriteNoPermissionError",
       "belongs to uid 65534, not to uid " + std::to_string(::geteuid())},
      {"parent missing", temp.path() + "/none/quillsort", "NSFileWriteUnknownError",
       "cannot be created"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    if (testCase.path == foreign && !canChown) continue;
    try {
      platform::prepareRuntimeFolder(testCase.path);
      // Reached only when nothing was thrown. It records a failure without ending the test, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const platform::Exception& exception) {
      EXPECT_EQ(exception.name(), testCase.exceptionName);
      EXPECT_THAT(exception.reason(), HasSubstr("Runtime folder " + testCase.path + ": "));
      // A substring match, since the text of strerror follows "cannot be created" and varies
      // between systems.
      EXPECT_THAT(exception.reason(), HasSubstr(testCase.reason));
    }
  }
  // Nothing was changed through the link or on the foreign folder.
  EXPECT_EQ(permissionsOf(target), 0700u);
  if (canChown) {
    // Still 0755 and not 0700, which shows that the refusal came before any change of mode.
    EXPECT_EQ(permissionsOf(foreign), 0755u);
  }
}

}  // namespace
