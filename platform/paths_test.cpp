/*
 * Checks how resolvePath rewrites stored paths under the current mapping: three fixed folder
 * prefixes and a leading tilde are swapped for the mapping's folders, and other paths are expected
 * back unchanged. The mapping is shared state read through pathMapping(), so each test installs
 * its own with PathMappingGuard before resolving anything. Tests that depend on the home folder
 * also set one with HomeGuard, because a mapping without a home falls back to the environment. The
 * expectations compare plain strings, down to single slashes.
 */
#include "platform/paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/env_guard.h"
#include "testing/path_mapping_guard.h"

namespace {

using platform::PathMapping;
using platform::resolvePath;
using testing_support::HomeGuard;
using testing_support::PathMappingGuard;

TEST(Paths, DefaultMappingKeepsFoldersAndTakesHomeFromEnvironment) {
  const HomeGuard home("/home/ann");
  const PathMappingGuard mapping(platform::defaultPathMapping());
  EXPECT_EQ(platform::pathMapping(), platform::defaultPathMapping());
  EXPECT_EQ(resolvePath("/System/Library/Audio/UISounds/new-mail.caf"),
            "/System/Library/Audio/UISounds/new-mail.caf");
  EXPECT_EQ(resolvePath("/usr/share/quillsort/commands/x"), "/usr/share/quillsort/commands/x");
  EXPECT_EQ(resolvePath("/Library/PreferenceBundles/Q.bundle"),
            "/Library/PreferenceBundles/Q.bundle");
  // The default mapping takes the tilde from the environment, so the result starts with the
  // guard's /home/ann.
  EXPECT_EQ(resolvePath("~/Library/Sounds/a.caf"), "/home/ann/Library/Sounds/a.caf");
  const HomeGuard otherHome("/home/bob");  // read each time, not when the mapping was made
  EXPECT_EQ(resolvePath("~"), "/home/bob");
}

TEST(Paths, SetPathMappingReturnsThePreviousOne) {
  const PathMapping first{"/a", "/b", "/c", "/d"};
  const PathMapping second{"/e", "/f", "/g", "/h"};
  const PathMappingGuard guard(first);
  EXPECT_EQ(platform::pathMapping(), first);
  // The setter hands back the mapping it replaced, which lets a caller put it back later.
  EXPECT_EQ(platform::setPathMapping(second), first);
  EXPECT_EQ(platform::pathMapping(), second);
}

TEST(Paths, MappingTable) {
  // This home differs from the mapping's .home, so a tilde row that gives /users/ann shows that
  // the mapping wins over the environment.
  const HomeGuard environmentHome("/home/not-used");
  // Only .data ends with a slash, so the rows cover both ways of joining. The rest
  // "/sounds/chime.caf" must still give "/srv/quillsort/sounds/chime.caf" with one slash, while
  // the bare prefix yields the folder as written, slash included.
  const PathMappingGuard guard(PathMapping{
      .systemSounds = "/opt/sounds",
      .data = "/srv/quillsort/",
      .preferenceBundles = "/tmp/bundles",
      .home = "/users/ann",
  });
  struct Case {
    const char* stored;
    const char* expected;
  };
  // A prefix counts only when the path ends there or a slash follows, hence the near misses such
  // as UISoundsExtra and quillsortx that must come back untouched.
  const std::vector<Case> cases = {
      // System sounds.
      {"/System/Library/Audio/UISounds/new-mail.caf", "/opt/sounds/new-mail.caf"},
      {"/System/Library/Audio/UISounds/sub/dir/x.caf", "/opt/sounds/sub/dir/x.caf"},
      {"/System/Library/Audio/UISounds/", "/opt/sounds/"},
      {"/System/Library/Audio/UISounds", "/opt/sounds"},
      {"/System/Library/Audio/UISoundsExtra/x.caf", "/System/Library/Audio/UISoundsExtra/x.caf"},
      {"/System/Library/Audio/", "/System/Library/Audio/"},
      // Data, mapped to a folder written with a trailing slash.
      {"/usr/share/quillsort/sounds/chime.caf", "/srv/quillsort/sounds/chime.caf"},
      {"/usr/share/quillsort/commands/notify", "/srv/quillsort/commands/notify"},
      {"/usr/share/quillsort/", "/srv/quillsort/"},
      {"/usr/share/quillsort", "/srv/quillsort/"},
      {"/usr/share/quillsortx/a", "/usr/share/quillsortx/a"},
      {"/usr/share/quill", "/usr/share/quill"},
      // Preference bundles.
      {"/Library/PreferenceBundles/QuillsortSettings.bundle",
       "/tmp/bundles/QuillsortSettings.bundle"},
      {"/Library/PreferenceBundlesOld/x", "/Library/PreferenceBundlesOld/x"},
      // Home.
      {"~", "/users/ann"},
      {"~/", "/users/ann/"},
      {"~/Library/Sounds/a.caf", "/users/ann/Library/Sounds/a.caf"},
      {"~bob/x", "~bob/x"},
      {"~~/x", "~~/x"},
      // Unmapped paths stay as they are.
      {"", ""},
      {"/", "/"},
      {"/etc/passwd", "/etc/passwd"},
      {"relative/sounds/a.caf", "relative/sounds/a.caf"},
      {"System/Library/Audio/UISounds/a.caf", "System/Library/Audio/UISounds/a.caf"},
      {"/home/ann/a.caf", "/home/ann/a.caf"},
      // Nothing is normalised: the prefix must be literal, the rest is kept as written.
      {"/System//Library/Audio/UISounds/a.caf", "/System//Library/Audio/UISounds/a.caf"},
      {"/System/Library/Audio/UISounds//a.caf", "/opt/sounds//a.caf"},
      {"/System/Library/Audio/UISounds/./a.caf", "/opt/sounds/./a.caf"},
      {"/usr/share/quillsort/../quillsort/sounds/a", "/srv/quillsort/../quillsort/sounds/a"},
      {"/usr/share/./quillsort/sounds/a", "/usr/share/./quillsort/sounds/a"},
  };
  for (const auto& c : cases) {
    // The stored path is printed in quotes so that a failure of the empty row can still be
    // recognised.
    EXPECT_EQ(resolvePath(c.stored), c.expected) << '"' << c.stored << '"';
  }
}

TEST(Paths, EmptyFoldersStayAndEmptyHomeExpandsTilde) {
  const HomeGuard home("/home/ann/");
  // An empty folder leaves its prefix in place instead of replacing it with nothing, whereas an
  // empty home means the one from the environment.
  const PathMappingGuard guard(PathMapping{});
  EXPECT_EQ(resolvePath("/System/Library/Audio/UISounds/a.caf"),
            "/System/Library/Audio/UISounds/a.caf");
  EXPECT_EQ(resolvePath("/usr/share/quillsort/sounds/a"), "/usr/share/quillsort/sounds/a");
  EXPECT_EQ(resolvePath("/Library/PreferenceBundles/b"), "/Library/PreferenceBundles/b");
  // The home ends with a slash and the rest begins with one; the join keeps one of them. A bare
  // tilde has nothing to join, so it keeps the trailing slash.
  EXPECT_EQ(resolvePath("~/a"), "/home/ann/a");
  EXPECT_EQ(resolvePath("~"), "/home/ann/");
}

TEST(Paths, RootAndRelativeFolders) {
  const PathMappingGuard guard(PathMapping{
      .systemSounds = "/", .data = "fixtures/data", .preferenceBundles = "", .home = "/"});
  // Joining "/" with "/a.caf" must not give "//a.caf".
  EXPECT_EQ(resolvePath("/System/Library/Audio/UISounds/a.caf"), "/a.caf");
  // A relative folder is used as it stands and is not made absolute.
  EXPECT_EQ(resolvePath("/usr/share/quillsort/sounds/a"), "fixtures/data/sounds/a");
  EXPECT_EQ(resolvePath("~/x"), "/x");
  EXPECT_EQ(resolvePath("~"), "/");
}

}  // namespace
