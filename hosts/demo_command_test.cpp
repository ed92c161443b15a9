// `quillsort demo` end to end: the built command runs with HOME, TMPDIR and the XDG folders
// pointed at empty temporary folders, and the sandbox it leaves is read back with Python's own
// Maildir reader, so nothing checked here comes from the code under test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "testing/env_guard.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::EnvVarGuard;
using testing_support::TempFolder;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Empty folders for HOME, TMPDIR and XDG_RUNTIME_DIR, set for the test's length; the XDG base
// folders point into that HOME, so anything written to the usual places lands in it.
class DemoCommandTest : public ::testing::Test {
 protected:
  DemoCommandTest() {
    for (const auto& folder : {home(), tmp(), runtime()}) fs::create_directories(folder);
  }

  [[nodiscard]] fs::path home() const { return fs::path(m_scratch.path()) / "home"; }
  [[nodiscard]] fs::path tmp() const { return fs::path(m_scratch.path()) / "tmp"; }
  [[nodiscard]] fs::path runtime() const { return fs::path(m_scratch.path()) / "runtime"; }
  [[nodiscard]] fs::path scratch() const { return m_scratch.path(); }

  // Runs `quillsort demo` with `arguments` and no terminal; answers its exit status and keeps
  // its output in output().
  int runDemo(const std::string& arguments) {
    const std::string line = QUILLSORT_BINARY_DIR "/bin/quillsort demo --pause 0 " + arguments +
                             " </dev/null >" + (scratch() / "output.txt").string() + " 2>&1";
    const int status = std::system(line.c_str());
    m_output = fileText(scratch() / "output.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] const std::string& output() const { return m_output; }

  // Everything outside the sandbox that the demo could have written to is still empty.
  void expectNothingWrittenOutside() const {
    for (const auto& folder : {home(), tmp(), runtime()}) {
      EXPECT_THAT(entriesOf(folder), testing::IsEmpty()) << folder;
    }
  }

  // The tree as Python's mailbox module reads it: folder -> [{subject, flags, subdir}].
  [[nodiscard]] nlohmann::json readTree(const fs::path& maildir) const {
    const fs::path json = scratch() / "tree.json";
    const std::string line = std::string(QUILLSORT_PYTHON3) +
                             " " QUILLSORT_SOURCE_DIR "/hosts/mail/testdata/read_maildir.py " +
                             maildir.string() + " > " + json.string();
    EXPECT_EQ(std::system(line.c_str()), 0);
    return nlohmann::json::parse(fileText(json));
  }

 private:
  TempFolder m_scratch;
  EnvVarGuard m_home{"HOME", home().string()};
  EnvVarGuard m_tmp{"TMPDIR", tmp().string()};
  EnvVarGuard m_runtime{"XDG_RUNTIME_DIR", runtime().string()};
  EnvVarGuard m_config{"XDG_CONFIG_HOME", (home() / ".config").string()};
  EnvVarGuard m_data{"XDG_DATA_HOME", (home() / ".local" / "share").string()};
  EnvVarGuard m_state{"XDG_STATE_HOME", (home() / ".local" / "state").string()};
  EnvVarGuard m_cache{"XDG_CACHE_HOME", (home() / ".cache").string()};
  std::string m_output;
};

nlohmann::json entry(const std::string& subject, const std::string& flags) {
  return {{"subject", subject}, {"flags", flags}, {"subdir", "cur"}};
}

// Given the sample rules and messages, expect the newsletter moved by its List-Id, Margaret's
// mail flagged with a notification, the receipt read in Receipts, the rest left unread in the
// inbox, one line of six fields from the sample command per Northwind message, and nothing
// written outside the sandbox.
TEST_F(DemoCommandTest, MessagesEndWhereTheRulesPutThemAndNothingIsWrittenOutsideTheSandbox) {
  const fs::path sandbox = scratch() / "sandbox";
  ASSERT_EQ(runDemo("--folder " + sandbox.string() + " --no-wait"), 0) << output();

  const nlohmann::json expected = {
      {"INBOX",
       {entry("Board deck for Thursday: need your Q3 numbers by noon", "F"),
        entry("Hike on Saturday?", ""),
        entry("Invoice 2231 from Brightline Printing needs your approval", "")}},
      {"Newsletters",
       {entry("Field Notes #112: quieter on-call, faster builds, and a reading list", "")}},
      {"Receipts", {entry("Your receipt for order HB-48213", "S")}},
      {"Work", nlohmann::json::array()},
      {"Archive", nlohmann::json::array()},
  };
  EXPECT_EQ(readTree(sandbox / "Maildir"), expected) << output();

  EXPECT_EQ(fileText(sandbox / "quillsort-commands.log"),
            "Board deck for Thursday: need your Q3 numbers by noon\tMargaret Lin\t"
            "Margaret Lin <margaret.lin@northwind.example>\t"
            "Alex Morgan <alex.morgan@northwind.example>\tDemo\t"
            "d3b1a0f2.5512@mail.northwind.example\n"
            "Invoice 2231 from Brightline Printing needs your approval\tDaniel Okafor\t"
            "Daniel Okafor <daniel.okafor@northwind.example>\t"
            "Alex Morgan <alex.morgan@northwind.example>\tDemo\t"
            "9f20c7.daniel@mail.northwind.example\n");
  EXPECT_THAT(output(), HasSubstr("notification: Margaret Lin"));
  EXPECT_THAT(output(), HasSubstr("Quillsort demo in " + sandbox.string()));
  expectNothingWrittenOutside();
}

// A sandbox made under $TMPDIR goes at the end unless --keep is given.
TEST_F(DemoCommandTest, SandboxUnderTmpdirIsRemovedUnlessKept) {
  struct Case {
    const char* name;
    const char* arguments;
    bool kept;
  };
  for (const Case& c : {Case{"default", "", false}, Case{"keep", "--keep", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(runDemo(c.arguments), 0) << output();
    const auto left = entriesOf(tmp());
    if (!c.kept) {
      EXPECT_THAT(left, testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], testing::StartsWith("quillsort-demo-"));
    EXPECT_TRUE(fs::is_directory(tmp() / left[0] / "Maildir" / ".Receipts" / "cur"));
    EXPECT_THAT(output(), HasSubstr("Quillsort demo in " + (tmp() / left[0]).string()));
    fs::remove_all(tmp() / left[0]);
  }
  expectNothingWrittenOutside();
}

// A --folder that already holds something is the user's, so the demo refuses it untouched.
TEST_F(DemoCommandTest, FolderThatIsNotEmptyIsRefusedAndLeftAlone) {
  const fs::path folder = scratch() / "mine";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "keep me\n";
  EXPECT_EQ(runDemo("--folder " + folder.string()), 1);
  EXPECT_THAT(output(), HasSubstr("is not an empty folder"));
  EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(fileText(folder / "notes.txt"), "keep me\n");
  expectNothingWrittenOutside();
}

}  // namespace
