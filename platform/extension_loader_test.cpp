/*
 * Checks the extension loader against real shared libraries, whose paths the build passes in as
 * macros. Each test first registers the host class, then loads libraries and looks at three
 * things: the return value, the operations that became callable on the class, and the captured log
 * lines. The loader's table of loaded libraries lasts as long as the process, so what a load does
 * can depend on earlier loads.
 */
#include "platform/extension_loader.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/hook_runtime.h"
#include "testing/log_capture.h"

namespace {

using platform::HostClass;
using platform::HostObject;
using platform::loadExtension;
namespace runtime = platform::runtime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The class the test plug-ins look up and hook.
HostClass& testHostClass() {
  HostClass& cls = runtime::registerClass("ExtensionLoaderTestHost");
  cls.addInstanceOperation<std::string()>("title", [](HostObject&) { return "Inbox"; });
  return cls;
}

TEST(ExtensionLoaderTest, EntryRunsOnceAndItsHooksReachTheHost) {
  HostClass& cls = testHostClass();
  // Made before the library is loaded, so the test shows that the hook also reaches existing
  // objects.
  HostObject host(cls);
  testing_support::LogCapture log;

  EXPECT_TRUE(loadExtension(QUILLSORT_TEST_EXTENSION));
  EXPECT_EQ(runtime::call<std::string()>(host, "title"), "Inbox (extended)");
  EXPECT_EQ(cls.callClass<int()>("extensionEntryRuns"), 1);
  // An int result (i) followed by the two implicit arguments, the receiver (@) and the selector
  // (:).
  EXPECT_EQ(cls.classTypeEncoding("extensionEntryRuns"), "i@:");

  // Loading it again neither runs the entry nor hooks the operation a second time.
  EXPECT_TRUE(loadExtension(QUILLSORT_TEST_EXTENSION));
  EXPECT_EQ(cls.callClass<int()>("extensionEntryRuns"), 1);
  EXPECT_EQ(runtime::call<std::string()>(host, "title"), "Inbox (extended)");
  EXPECT_TRUE(log.lines().empty());
}

TEST(ExtensionLoaderTest, LibrariesThatFailLogOneLineEach) {
  testHostClass();
  // A file that exists but is no library, so dlopen gets further than with the missing one and
  // reports a different error.
  const std::string notALibrary = QUILLSORT_SOURCE_DIR "/platform/extension_loader.h";
  const std::string missing = QUILLSORT_SOURCE_DIR "/platform/no-such-extension.so";
  const struct {
    const char* name;
    std::string path;
    std::string logged;  // what the one line says after "Extension loader: <path>: "
  } cases[] = {
      {"missing file", missing, "cannot open shared object file"},
      {"not a library", notALibrary, "invalid ELF header"},
      {"no entry", QUILLSORT_ENTRYLESS_EXTENSION, "no entry QuillsortExtensionEntry"},
      {"bare name", "libquillsort_test_extension.so", "not a path to a library"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new capture for each case, so the line count starts from zero.
    testing_support::LogCapture log;
    EXPECT_FALSE(loadExtension(testCase.path));
    const auto lines = log.lines();
    // Must be fatal, because the checks below read lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Extension loader: " + testCase.path + ": "));
    EXPECT_THAT(lines[0], HasSubstr(testCase.logged));
  }
}

// The only test that loads the throwing plug-in, so its entry runs here for the first time.
TEST(ExtensionLoaderTest, AFailingEntryKeepsWhatItInstalledAndIsNotRunAgain) {
  HostClass& cls = testHostClass();
  testing_support::LogCapture log;
  EXPECT_FALSE(loadExtension(QUILLSORT_THROWING_EXTENSION));
  ASSERT_TRUE(cls.answersClassSelector("throwingExtensionWasHere"));
  EXPECT_TRUE(cls.callClass<bool()>("throwingExtensionWasHere"));
  // The loader remembers the library with the result false, so this call returns that without
  // running the entry or logging. That is why one line is expected for two loads.
  EXPECT_FALSE(loadExtension(QUILLSORT_THROWING_EXTENSION));
  EXPECT_THAT(log.lines(),
              ElementsAre(std::string("Extension loader: ") + QUILLSORT_THROWING_EXTENSION +
                          ": entry failed: TestFailure: the entry gave up"));
}

TEST(ExtensionLoaderTest, TheHostGoesOnPastAFailingLibrary) {
  HostClass& cls = testHostClass();
  testing_support::LogCapture log;
  // The failing library comes first, so a count of 1 proves that the loop went on. A library
  // without the entry is closed and not remembered, so it logs again on each attempt, while the
  // other one counts as loaded even if its entry ran earlier.
  const std::vector<std::string> paths = {QUILLSORT_ENTRYLESS_EXTENSION, QUILLSORT_TEST_EXTENSION};
  EXPECT_EQ(platform::loadExtensions(paths), 1u);
  HostObject host(cls);
  EXPECT_EQ(runtime::call<std::string()>(host, "title"), "Inbox (extended)");
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("no entry QuillsortExtensionEntry")));
}

}  // namespace
