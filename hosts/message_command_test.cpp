// Runs the built `quillsort message` command on message files and checks what it prints and how
// it exits.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hosts/tools_test_support.h"

namespace {

namespace fs = tools_test::fs;
using nlohmann::json;
using tools_test::Run;
using tools_test::TemporaryFolder;

// The macro must expand to a string literal, since it is joined to the next literal at compile
// time. The trailing slash lets the tests append a bare file name.
const std::string kHeaders = QUILLSORT_SOURCE_DIR "/hosts/mail/testdata/headers/";
const std::string kMalformed = QUILLSORT_SOURCE_DIR "/hosts/mail/testdata/malformed/";

// Runs `quillsort message` with `arguments` (already quoted for the shell).
Run run(const std::string& arguments) {
  return tools_test::runWithEnvironment("", "message " + arguments);
}

// Single quotes keep spaces and most special characters away from the shell, but the path itself
// must not contain a single quote.
std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

// Each line of `text` parsed as one JSON object.
std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> objects;
  std::istringstream lines(text);
  // A line that is not valid JSON makes parse throw, which fails the calling test. The newline
  // after the last object adds no empty entry, so the size of the result equals the number of
  // printed lines.
  for (std::string line; std::getline(lines, line);) objects.push_back(json::parse(line));
  return objects;
}

// Compares the whole output, so labels, indentation, the order of the fields and the single blank
// line between the two files are all fixed here. A change to the plain layout has to be made in
// this text too.
TEST(MessageCommandTest, PlainOutputShowsEachFileWithTheFieldsTheConditionsRead) {
  const std::string groups = kHeaders + "group-recipients.eml";
  const std::string senders = kHeaders + "two-senders-and-a-repeated-header.eml";
  // The header name is given in lower case to show that the label repeats it as typed. The first
  // file has no such header and the second has three, which covers both forms of a list.
  const auto result = run("--header x-label " + shellQuoted(groups) + " " + shellQuoted(senders));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Group members stand in place of their group; an empty group adds nothing.
  EXPECT_EQ(result.out, groups +
                            "\n"
                            "  Subject: Groups\n"
                            "  Senders:\n"
                            "    Alerts <alerts@example.com>\n"
                            "  Sender name: Alerts\n"
                            "  To:\n"
                            "    ann@example.com\n"
                            "    Bob <bob@example.com>\n"
                            "    carol@example.com\n"
                            "  Cc: (none)\n"
                            "  Message-ID: groups@example.org\n"
                            "  Header x-label: (none)\n"
                            "\n" +
                            senders +
                            "\n"
                            "  Subject: Two senders\n"
                            "  Senders:\n"
                            "    Ann <ann@example.com>\n"
                            "    Bob <bob@example.com>\n"
                            "  Sender name: Ann\n"
                            "  To:\n"
                            "    carol@example.com\n"
                            "  Cc: (none)\n"
                            "  Message-ID: (none)\n"
                            "  Header x-label:\n"
                            "    first\n"
                            "    second\n"
                            "    third\n");
}

TEST(MessageCommandTest, JSONPrintsOneObjectPerFileWithNullForAbsentFields) {
  const std::string senders = kHeaders + "two-senders-and-a-repeated-header.eml";
  const std::string noSubject = kHeaders + "missing-subject.eml";
  // Naming To as a header as well shows that a field with its own member can also be asked for by
  // name, and appears in both places.
  const auto result = run("--json --header X-Label --header To " + shellQuoted(senders) + " " +
                          shellQuoted(noSubject));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const auto objects = jsonLines(result.out);
  ASSERT_EQ(objects.size(), 2u) << result.out;

  // Both sides are compared as parsed values, so the order of the keys and the spacing do not
  // matter. The path is pasted into the JSON text unescaped, so it must hold no quote or
  // backslash.
  EXPECT_EQ(objects[0], json::parse(R"({
    "file": ")" + senders + R"(",
    "subject": "Two senders",
    "senders": ["Ann <ann@example.com>", "Bob <bob@example.com>"],
    "senderName": "Ann",
    "to": ["carol@example.com"],
    "cc": [],
    "messageID": null,
    "headers": {"X-Label": ["first", "second", "third"], "To": ["carol@example.com"]}
  })"));
  // The sender here has no display name, so senderName falls back to the address instead of being
  // null. A requested header that the file lacks stays in "headers" with an empty list.
  EXPECT_EQ(objects[1], json::parse(R"({
    "file": ")" + noSubject + R"(",
    "subject": null,
    "senders": ["ann@example.com"],
    "senderName": "ann@example.com",
    "to": ["bob@example.com"],
    "cc": [],
    "messageID": "nosubject@example.org",
    "headers": {"X-Label": [], "To": ["bob@example.com"]}
  })"));

  // Without --header there is no "headers" member.
  const auto plain = jsonLines(run("--json " + shellQuoted(noSubject)).out);
  // Stops the test before plain[0] is read if nothing was printed.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].contains("headers"));
}

TEST(MessageCommandTest, UnreadableFilesAreReportedAndTheOthersStillShown) {
  // Given a readable file between a missing file and a folder, expect the readable one shown,
  // a line on stderr for each of the others, and status 1, in both output forms.
  TemporaryFolder folder;
  const std::string missing = (folder.path() / "missing.eml").string();
  // The temporary folder itself is passed as a message file, which gives a path that exists but is
  // not a regular file.
  const std::string directory = folder.path().string();
  const std::string good = kHeaders + "missing-subject.eml";
  const std::string arguments =
      shellQuoted(missing) + " " + shellQuoted(good) + " " + shellQuoted(directory);
  // The errors follow the order of the arguments, and the good file between the two adds nothing
  // to stderr.
  const std::string errors = "quillsort: " + missing + ": no such file\nquillsort: " + directory +
                             ": is a folder, not a message file\n";
  // The space after --json separates the flag from the first path, and the empty string selects
  // the plain form.
  for (const std::string form : {"", "--json "}) {
    const auto result = run(form + arguments);
    EXPECT_EQ(result.status, 1) << form;
    EXPECT_EQ(result.err, errors) << form;
    if (form.empty()) {
      // The output must begin with the path itself: the missing file came first on the command
      // line but must not cause a leading blank line.
      EXPECT_TRUE(result.out.starts_with(good + "\n  Subject: (none)\n")) << result.out;
    } else {
      const auto objects = jsonLines(result.out);
      ASSERT_EQ(objects.size(), 1u) << result.out;
      EXPECT_EQ(objects[0]["file"], good);
    }
  }
}

TEST(MessageCommandTest, MalformedFilesAndNamesAreShownAsValidJSON) {
  // Broken headers give the fields that could be read, and a file name that is not UTF-8 gets
  // U+FFFD for its bad byte; every line must still be JSON.
  TemporaryFolder folder;
  // The byte E9 is é in Latin-1 but is not valid UTF-8 before a dot. The dot also ends the hex
  // escape, which would otherwise take in any hex digits after it.
  const auto latin1Name = folder.path() / "caf\xe9.eml";
  fs::copy_file(kHeaders + "missing-subject.eml", latin1Name);
  std::string arguments = "--json --header Subject " + shellQuoted(latin1Name.string());
  std::vector<std::string> paths;
  // The order of a directory listing is unspecified, so `paths` records the order in which the
  // files are passed, for the comparison at the end.
  for (const auto& entry : fs::directory_iterator(kMalformed)) {
    paths.push_back(entry.path().string());
    arguments += " " + shellQuoted(paths.back());
  }
  const auto result = run(arguments);
  // Broken headers do not make a file unreadable, so the status stays 0.
  EXPECT_EQ(result.status, 0) << result.err;
  const auto objects = jsonLines(result.out);
  ASSERT_EQ(objects.size(), paths.size() + 1) << result.out;
  // EF BF BD is U+FFFD in UTF-8: one replacement character stands for the one bad byte, and the
  // rest of the name is unchanged.
  EXPECT_EQ(objects[0]["file"], (folder.path() / "caf\xef\xbf\xbd.eml").string());
  EXPECT_EQ(objects[0]["messageID"], "nosubject@example.org");
  // The Latin-1 file was passed first and holds index 0, so paths[0] is matched with objects[1],
  // and so on.
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(objects[i + 1]["file"], paths[i]);
}

// Parsing fails before the callback runs. The exact status is chosen by CLI11, so the test asks
// only that it is not 0.
TEST(MessageCommandTest, AFileIsRequired) { EXPECT_NE(run("").status, 0); }

}  // namespace
