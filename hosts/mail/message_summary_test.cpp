/*
 * Checks message summaries against a reference reader, against broken files and against the size
 * limits. The first group reads stored messages and compares each field with what a Python script
 * prints as JSON for the same folder. The HeaderBoundsTest cases write their own files into a
 * temporary folder, with sizes chosen around the constants in the header, so they follow when
 * those constants change, apart from the recipient counts, which are fixed numbers.
 */
#include "hosts/mail/message_summary.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "hosts/mail/folder_name.h"

namespace {

namespace fs = std::filesystem;
using namespace maildir;

const fs::path kTestdata = fs::path(QUILLSORT_SOURCE_DIR) / "hosts/mail/testdata";

// Runs `command` and answers what it printed; fails the test when it exits with an error.
std::string outputOf(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buffer[4096];
  // fread answers 0 at the end of the output, which ends the loop.
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    out.append(buffer, got);
  }
  // release() takes the pipe from its owner so that pclose runs once, here, where its exit status
  // can be checked; the deleter would discard it.
  EXPECT_EQ(::pclose(pipe.release()), 0) << command;
  return out;
}

// JSON null stands for an absent field, which is not the same as an empty string.
std::optional<std::string> optionalText(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// Names the headers left out of the raw comparison. From, To, Cc and Message-ID are still compared
// through their own summary fields. The name is taken by value because it is lowered in place.
bool isRewrittenByPython(std::string name) {
  // std::tolower is undefined for negative values other than EOF, hence the detour through
  // unsigned char.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* rewritten :
       {"from", "to", "cc", "bcc", "sender", "reply-to", "date", "message-id"}) {
    if (name == rewritten) return true;
  }
  return false;
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Given real-world header forms (testdata/headers), expect every field to read as Python's email
// package (policy default) reads it from the same file.
TEST(MessageSummaryTest, HeaderFormsReadAsPythonsEmailPackageReadsThem) {
  const fs::path folder = kTestdata / "headers";
  // The script runs once for the whole folder, and its output is an object keyed by file name.
  const nlohmann::json python = nlohmann::json::parse(
      outputOf(std::string(QUILLSORT_PYTHON3) + " " + (kTestdata / "read_headers.py").string() +
               " " + folder.string()));
  std::size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    // This has to stop the test, since the lookup below throws for a name that is not there.
    ASSERT_TRUE(python.contains(name));
    const nlohmann::json& expected = python.at(name);
    const MessageSummary ours = readMessageSummary(entry.path());
    EXPECT_TRUE(ours.readable);
    EXPECT_EQ(ours.subject, optionalText(expected.at("subject")));
    EXPECT_EQ(ours.messageID, optionalText(expected.at("messageID")));
    EXPECT_EQ(ours.senders, expected.at("senders").get<std::vector<std::string>>());
    EXPECT_EQ(ours.senderName, optionalText(expected.at("senderName")));
    EXPECT_EQ(ours.to, expected.at("to").get<std::vector<std::string>>());
    EXPECT_EQ(ours.cc, expected.at("cc").get<std::vector<std::string>>());
    std::vector<std::vector<std::string>> headers;
    for (const auto& [header, value] : ours.headers) {
      if (!isRewrittenByPython(header)) headers.push_back({header, value});
    }
    EXPECT_EQ(headers, expected.at("headers").get<std::vector<std::vector<std::string>>>());
    ++compared;
  }
  // Every file in the folder was found in the output, so equal counts mean that the script
  // reported no file beyond those.
  EXPECT_EQ(compared, python.size());
}

TEST(MessageSummaryTest, HeaderValuesAreFoundWithoutRegardToCase) {
  const MessageSummary summary =
      readMessageSummary(kTestdata / "headers/two-senders-and-a-repeated-header.eml");
  // The three values must come back in file order although the name is asked for in capitals.
  EXPECT_EQ(summary.valuesOf("X-LABEL"), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(summary.valuesOf("X-Missing").empty());
}

// Broken files read without crashing: what can be read is there, the rest is absent, and every
// text is valid UTF-8.
TEST(MessageSummaryTest, MalformedMessagesGiveAbsentFields) {
  struct Case {
    const char* file;
    std::optional<std::string> subject;
    std::vector<std::string> senders;
  };
  // An empty file and one that starts with a blank line both give an empty header block, so they
  // are readable with no fields. In the row with NUL bytes, each NUL has become a space before
  // parsing.
  const Case cases[] = {
      {"binary-garbage.eml", std::nullopt, {}},
      {"empty-file.eml", std::nullopt, {}},
      {"starts-with-a-blank-line.eml", std::nullopt, {}},
      {"nul-bytes-in-headers.eml", "Hello World", {"Ann <ann@example.com>"}},
      {"broken-encoded-words.eml", "=?utf-8?q?unfinished", {"broken <b@example.com>"}},
      {"lines-without-colons.eml", std::nullopt, {}},
      {"raw-latin1-bytes.eml", "café crème", {"René <rene@example.fr>"}},
      {"unterminated-address.eml", "Broken addresses", {"Ann <ann@example.com>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const MessageSummary summary = readMessageSummary(kTestdata / "malformed" / c.file);
    EXPECT_TRUE(summary.readable);
    EXPECT_EQ(summary.subject, c.subject);
    EXPECT_EQ(summary.senders, c.senders);
    // Relies on validUtf8 handing back valid text unchanged; a difference means that the summary
    // held bytes it had to alter.
    const auto expectUtf8 = [](const std::string& text) { EXPECT_EQ(validUtf8(text), text); };
    for (const auto& [name, value] : summary.headers) {
      expectUtf8(name);
      expectUtf8(value);
    }
    for (const auto* list : {&summary.senders, &summary.to, &summary.cc}) {
      for (const std::string& entry : *list) expectUtf8(entry);
    }
  }
}

// Gives each test a folder named after the process and the test, so runs side by side don't share
// files. file() writes to the same path each time, so a message has to be read before the next one
// is made.
class HeaderBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() /
               ("quillsort-summary-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }
  fs::path file(const std::string& content) {
    const fs::path path = m_folder / "message";
    writeFile(path, content);
    return path;
  }
  fs::path m_folder;
};

TEST_F(HeaderBoundsTest, FilesThatAreNotMessagesAreUnreadableWithoutBlocking) {
  const fs::path fifo = m_folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block an ordinary open; here it opens and then fails the
  // regular-file check, as the folder does. The missing path already fails to open.
  for (const fs::path& path : {fifo, m_folder, m_folder / "missing"}) {
    EXPECT_FALSE(readMessageSummary(path).readable) << path;
  }
}

TEST_F(HeaderBoundsTest, ReadingStopsAtTheBlankLine) {
  const std::string headers = "Subject: big body\r\nFrom: a@example.com\r\n";
  // The body is 4 MiB and is followed by another blank line and Subject. If the first separator,
  // written with CRLF, were missed, the block would no longer equal `headers`.
  const fs::path path = file(headers + "\r\n" + std::string(4 << 20, 'x') + "\n\nSubject: no\n");
  EXPECT_EQ(readHeaderBlock(path), headers);
  EXPECT_EQ(readMessageSummary(path).valuesOf("Subject"), std::vector<std::string>{"big body"});
}

TEST_F(HeaderBoundsTest, HeaderBlockIsCutToWholeLinesAtTheLimit) {
  // A first header of `size` bytes (its newline included), then a second, short one.
  const auto withFirstHeaderOf = [](std::size_t size) {
    // "X-Big: " and the newline take 8 bytes, so the line comes to `size` bytes exactly; `size`
    // must be at least 8.
    return "X-Big: " + std::string(size - 8, 'a') + "\n";
  };
  struct Case {
    const char* name;
    std::string headers;
    std::size_t expectedSize;
  };
  // In the second row the headers take kMaxHeaderBytes - 5 + 6 bytes, one too many, so the short
  // header goes and the first stays whole. In the third, the only newline of the header sits at
  // index kMaxHeaderBytes, just behind the last one that may be kept, so nothing is left.
  const Case cases[] = {
      {"at the limit", withFirstHeaderOf(kMaxHeaderBytes), kMaxHeaderBytes},
      {"one past it", withFirstHeaderOf(kMaxHeaderBytes - 5) + "Ab: c\n", kMaxHeaderBytes - 5},
      {"one line past it", withFirstHeaderOf(kMaxHeaderBytes + 1), 0},
      {"megabytes on one line", withFirstHeaderOf(std::size_t{16} << 20), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = readHeaderBlock(file(c.headers + "\nbody\n"));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), c.expectedSize);
  }
}

TEST_F(HeaderBoundsTest, HeaderCountIsBounded) {
  std::string headers;
  // The loop includes kMaxHeaders itself and so writes one header too many. With 4096 as the
  // limit, X-4095 is the last one kept and X-4096 is dropped, while the text stays far below the
  // byte limit.
  for (std::size_t i = 0; i <= kMaxHeaders; ++i) headers += "X-" + std::to_string(i) + ": v\n";
  const MessageSummary summary = readMessageSummary(file(headers + "\nbody\n"));
  ASSERT_EQ(summary.headers.size(), kMaxHeaders);
  EXPECT_EQ(summary.headers.back().first, "X-" + std::to_string(kMaxHeaders - 1));
}

TEST_F(HeaderBoundsTest, HugeRecipientListsAreBounded) {
  std::string to = "To: ";
  // The entries add up to about 409,000 bytes on a single line, against a limit of 262,144. The
  // last newline within the limit is therefore the one after Subject.
  for (int i = 0; i < 30000; ++i) to += "r" + std::to_string(i) + "@x.org, ";
  // Past the header limit: the cut To line and everything after it are absent.
  MessageSummary summary = readMessageSummary(file("Subject: many\n" + to + "\n\nbody\n"));
  EXPECT_EQ(summary.subject, "many");
  EXPECT_TRUE(summary.to.empty());
  // Within the limit: at most kMaxAddresses entries are kept.
  std::string folded = "To: ";
  // Folding puts each address on its own line, and about 125,000 bytes fit within the limit. All
  // 9001 addresses reach the parser, so here it is the address cap that shortens the list.
  for (int i = 0; i < 9000; ++i) folded += "r" + std::to_string(i) + "@x.org,\n ";
  summary = readMessageSummary(file("Subject: many\n" + folded + "last@x.org\n\nbody\n"));
  EXPECT_EQ(summary.to.size(), kMaxAddresses);
  EXPECT_EQ(summary.to.front(), "r0@x.org");
}

}  // namespace
