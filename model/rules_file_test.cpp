/*
 * Exercises the trip between property-list files and rule sets, with sound, damaged and unwritable
 * files. Stored samples under kTestData are only read; everything written lands in a
 * TemporaryFolder. The reading tests load a path through readRules, several of them also through
 * readRulesDictionary, and check the resulting rules. The writing tests hand a rule set to
 * writeRulesIfChanged, check its answer, then read the file back or compare its raw bytes through
 * contentsOf.
 */
#include "model/rules_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/exception.h"
#include "testing/env_guard.h"

namespace {

namespace fs = std::filesystem;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

// Adjacent string literals are joined by the compiler, so QUILLSORT_SOURCE_DIR must be defined as
// a quoted literal. The closing slash lets the tests append a bare file name.
const std::string kTestData = QUILLSORT_SOURCE_DIR "/model/testdata/";

// A fresh folder for one test, removed with everything in it when the test ends.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp overwrites the six X characters in place with a unique ending, so it needs a mutable
    // string, and the pattern must end with them. m_path takes the finished name only after
    // success.
    std::string pattern = (fs::temp_directory_path() / "quillsort-rules-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    // The overload taking an error code reports a failed removal there instead of throwing a
    // filesystem error, which would end the program if it left a destructor.
    fs::remove_all(m_path, ignored);
  }
  // A copy would share the path, and whichever object died first would delete the folder under the
  // other.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  [[nodiscard]] std::string file(const std::string& name) const { return (m_path / name).string(); }

 private:
  fs::path m_path;
};

// A file that cannot be opened gives an empty string, not a failure, so compare the result with
// text that is not empty.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next line reads it. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(RulesFileTest, PathIsTheConfigFolderBelowHome) {
  // Has to outlive the call below, because rulesFilePath expands the tilde anew on each call.
  testing_support::HomeGuard home("/home/tester");
  EXPECT_EQ(rulesFilePath(), "/home/tester/.config/quillsort/rules.plist");
}

// Broken files load without crashing: no dictionary gives the switched-off, empty rule set;
// a dictionary with broken parts gives defaults for those parts.
TEST(RulesFileTest, GarbageLoadsSafely) {
  TemporaryFolder folder;
  const std::string directory = folder.file("rules.plist");
  // The path exists but is a folder, a different failure from a missing file.
  fs::create_directory(directory);
  // Nesting past what the reader takes, and nesting just within it inside a rule's conditions.
  const auto nestedArrays = [](int depth) {
    std::string arrays;
    // All opening tags come before all closing ones, so nestedArrays(2) gives two arrays, one
    // inside the other.
    for (int i = 0; i < depth; ++i) arrays += "<array>";
    for (int i = 0; i < depth; ++i) arrays += "</array>";
    return arrays;
  };
  const std::string tooDeep = folder.file("too-deep.plist");
  // The 600 arrays sit inside the root dictionary. The reader refuses the whole file, so even the
  // well-formed "enabled" key before them is lost and the case expects no dictionary.
  writeFile(tooDeep, "<plist><dict><key>enabled</key><true/><key>rules</key>" + nestedArrays(600) +
                         "</dict></plist>");
  const std::string deepInRule = folder.file("deep-in-rule.plist");
  // Root dictionary, rules array and rule dictionary add three levels to the 500 arrays, 503 in
  // all. This file is accepted and its one rule counts.
  writeFile(deepInRule,
            "<plist><dict><key>enabled</key><true/><key>rules</key><array><dict>"
            "<key>conditions</key>" +
                nestedArrays(500) + "</dict></array></dict></plist>");
  // A rule whose texts are a megabyte long each.
  const std::string hugeTexts = folder.file("huge-texts.plist");
  const std::string huge(1 << 20, 'a');
  writeFile(hugeTexts,
            platform::serializePlist(
                PlistDictionary{
                    {"enabled", true},
                    {"rules", PlistArray{PlistDictionary{
                                  {"name", huge},
                                  {"actions", PlistArray{PlistDictionary{
                                                  {"action", "Run a command"}, {"cmd", huge}}}}}}}},
                platform::PlistFormat::Binary));
  // hasDictionary is checked against readRulesDictionary, enabled and rules against readRules on
  // the same path.
  struct Case {
    std::string path;
    bool hasDictionary;
    bool enabled;
    std::size_t rules;
  };
  // Where hasDictionary is false, the rule set must be off with no rules, since readRules then
  // passes null on. Rows with a dictionary show that switch and list are read independently: 5000
  // rules can load while the set stays disabled.
  const Case cases[] = {
      {folder.file("missing.plist"), false, false, 0},
      {directory, false, false, 0},
      {kTestData + "empty-file.plist", false, false, 0},
      {kTestData + "not-a-plist.plist", false, false, 0},
      {kTestData + "truncated.plist", false, false, 0},
      {kTestData + "truncated-xml.plist", false, false, 0},
      {kTestData + "wrong-root-array.plist", false, false, 0},
      {kTestData + "wrong-root-string.plist", false, false, 0},
      {kTestData + "huge-array-count.plist", false, false, 0},
      {kTestData + "reference-out-of-range.plist", false, false, 0},
      {kTestData + "cyclic-reference.plist", false, false, 0},
      {kTestData + "wrong-value-types.plist", true, false, 0},
      {kTestData + "wrong-value-types-in-rules.plist", true, true, 1},
      {kTestData + "element-not-a-dictionary.plist", true, true, 4},
      {kTestData + "huge-array.plist", true, false, 5000},
      {tooDeep, false, false, 0},
      {deepInRule, true, true, 1},
      {hugeTexts, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(readRulesDictionary(c.path).has_value(), c.hasDictionary);
    auto rules = readRules(c.path);
    // Fatal checks are used for pointers because the lines after them dereference the result.
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->enabled(), c.enabled);
    ASSERT_TRUE(rules->rules());
    EXPECT_EQ(rules->rules()->size(), c.rules);
  }
  // Long texts are kept whole.
  const auto rules = readRules(hugeTexts);
  // Stops the test before the index below could reach past the end of an empty list.
  ASSERT_EQ(rules->rules()->size(), 1u);
  EXPECT_EQ((*rules->rules())[0]->name().size(), huge.size());
}

TEST(RulesFileTest, ValuesOfTheWrongTypeInsideRulesReadAsDefaults) {
  auto rules = readRules(kTestData + "wrong-value-types-in-rules.plist");
  ASSERT_EQ(rules->rules()->size(), 1u);
  const auto& rule = *(*rules->rules())[0];
  EXPECT_FALSE(rule.enabled());  // "true" is text, not a truth value.
  EXPECT_EQ(rule.name(), "");
  EXPECT_EQ(rule.match(), "Any condition");
  ASSERT_EQ(rule.conditions()->size(), 1u);
  const auto& condition = *(*rule.conditions())[0];
  EXPECT_EQ(condition.condition(), "Subject");
  EXPECT_EQ(condition.stringValue(), "");
  EXPECT_EQ(condition.radius(), "3000");
  ASSERT_EQ(rule.actions()->size(), 1u);
  const auto& action = *(*rule.actions())[0];
  EXPECT_EQ(action.action(), "Display a notification");
  EXPECT_TRUE(action.displaySender());    // "NO" is text: the default.
  EXPECT_FALSE(action.displaySubject());  // 0 is a number: false.
  EXPECT_EQ(action.colour(), "FF0000");

  auto kept = readRules(kTestData + "element-not-a-dictionary.plist");
  // A broken element keeps its place as a rule with default values instead of being dropped, so
  // the later rules do not shift and "Kept" is still at index 3.
  ASSERT_EQ(kept->rules()->size(), 4u);
  EXPECT_EQ((*kept->rules())[0]->name(), "");
  EXPECT_EQ((*kept->rules())[3]->name(), "Kept");
  EXPECT_TRUE((*kept->rules())[3]->enabled());
}

// Files another program wrote, in both forms, read with all their content, and reading then
// writing back changes nothing.
TEST(RulesFileTest, ForeignFilesReadInBothForms) {
  for (const char* name : {"foreign-binary.plist", "foreign-xml.plist"}) {
    SCOPED_TRACE(name);
    const auto dictionary = readRulesDictionary(kTestData + name);
    ASSERT_TRUE(dictionary);
    auto rules = readRules(kTestData + name);
    EXPECT_TRUE(rules->enabled());
    ASSERT_EQ(rules->rules()->size(), 2u);
    const auto& invoices = *(*rules->rules())[0];
    EXPECT_EQ(invoices.name(), "Invoices");
    EXPECT_EQ(invoices.match(), "All conditions");
    ASSERT_EQ(invoices.conditions()->size(), 2u);
    EXPECT_EQ((*invoices.conditions())[1]->startTime(), "09:00");
    ASSERT_EQ(invoices.actions()->size(), 2u);
    EXPECT_EQ((*invoices.actions())[0]->folder(), "imap://ann@example.org/Invoices");
    EXPECT_FALSE((*invoices.actions())[1]->displaySubject());
    EXPECT_FALSE((*rules->rules())[1]->enabled());
    // Compares the complete dictionaries, so a key lost on loading or added on saving fails here
    // even if no check above names it.
    EXPECT_EQ(rules->dictionary(), dictionary);
  }
}

TEST(RulesFileTest, WritesBinaryIntoANewFolderOnlyWhenTheContentChanged) {
  TemporaryFolder folder;
  // Neither "config" nor "quillsort" exists yet, so the write has to create two levels of folders.
  const auto path = folder.file("config/quillsort/rules.plist");
  auto rules = readRules(kTestData + "foreign-xml.plist");

  EXPECT_TRUE(writeRulesIfChanged(*rules, path));
  // "bplist00" is the eight-byte header of a binary property list; the rules came from an XML
  // file, so the form is not carried over from the source.
  EXPECT_EQ(contentsOf(path).substr(0, 8), "bplist00");
  EXPECT_EQ(readRulesDictionary(path), rules->dictionary());

  // The same content in the other form counts as unchanged: the file is left as it is.
  writeFile(path, contentsOf(kTestData + "foreign-xml.plist"));
  EXPECT_FALSE(writeRulesIfChanged(*rules, path));
  // Comparing the bytes proves that the XML text is still there; a rewrite would have left the
  // binary form.
  EXPECT_EQ(contentsOf(path), contentsOf(kTestData + "foreign-xml.plist"));

  (*rules->rules())[1]->setEnabled(true);
  // The second rule was loaded as disabled, so enabling it is a real change in content and must
  // cause a write.
  EXPECT_TRUE(writeRulesIfChanged(*rules, path));
  EXPECT_TRUE((*readRules(path)->rules())[1]->enabled());

  // A file that is not a dictionary always differs.
  writeFile(path, "garbage");
  EXPECT_TRUE(writeRulesIfChanged(*rules, path));
  EXPECT_EQ(readRulesDictionary(path), rules->dictionary());

  // An empty, switched-off rule set is still written out in full.
  const auto emptyPath = folder.file("empty.plist");
  // No file exists here yet. Reading a missing file also gives a disabled, empty set, but the
  // write decision compares file content, so the file is still created.
  EXPECT_TRUE(writeRulesIfChanged(Quillsort(), emptyPath));
  EXPECT_EQ(readRulesDictionary(emptyPath),
            (PlistDictionary{{"enabled", PlistValue(false)}, {"rules", PlistValue(PlistArray{})}}));
}

TEST(RulesFileTest, FailureToWriteThrowsAndKeepsWhatWasThere) {
  TemporaryFolder folder;
  const auto blocker = folder.file("blocker");
  writeFile(blocker, "a file where a folder should be");
  Quillsort rules;
  rules.setEnabled(true);

  // The parent of the target is a regular file, so creating the folder fails before any writing
  // starts. The cast to void discards the nodiscard result.
  EXPECT_THROW((void)writeRulesIfChanged(rules, blocker + "/rules.plist"), platform::Exception);
  EXPECT_EQ(contentsOf(blocker), "a file where a folder should be");

  const auto directory = folder.file("rules.plist");
  fs::create_directory(directory);
  // With an entry inside, the folder cannot simply be replaced by a renamed file. Its parent
  // exists, so this time the failure comes from writePlistFile, and the entry must survive it.
  fs::create_directory(directory + "/inside");
  EXPECT_THROW((void)writeRulesIfChanged(rules, directory), platform::Exception);
  EXPECT_TRUE(fs::is_directory(directory + "/inside"));
}

}  // namespace
