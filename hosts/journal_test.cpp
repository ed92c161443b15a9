/*
 * Checks the journal from a single line up to the printed command output: the JSON form of an
 * event, rotation by size with reading back across files, and events reported through the platform
 * and shown by `journal`. movedEvent supplies the sample event throughout. The last test installs
 * a journal as the activity sink and must clear it again.
 */
#include "hosts/journal.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hosts/tools_test_support.h"
#include "platform/activity.h"
#include "testing/manual_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The number appears only in the description, which is how the rotation test tells entries apart.
// The empty rule and the nullopt fields are the ones expected to be absent from the JSON.
platform::ActivityEvent movedEvent(int number) {
  return {.kind = platform::ActivityKind::Moved,
          .time = sys_days{year{2026} / December / 16} + hours(12) + milliseconds(120),
          .message =
              platform::ActivityMessage{.description = "<message " + std::to_string(number) + ">",
                                        .messageID = std::nullopt,
                                        .subject = "Invoice",
                                        .sender = std::nullopt,
                                        .mailbox = "maildir://a/INBOX"},
          .rule = "",
          .detail = "maildir://a/Work",
          .failure = std::nullopt};
}

TEST(JournalTest, WritesOneJSONObjectPerLineLeavingOutWhatIsEmpty) {
  auto event = movedEvent(3);
  event.failure = "MaildirFolderMissing: gone";
  // Both sides are parsed before comparing, so key order and spacing do not matter, but an extra
  // or missing key fails.
  EXPECT_EQ(nlohmann::json::parse(journal::journalLine(event)),
            nlohmann::json::parse(R"({"time":"2026-12-16T12:00:00.120Z","event":"moved",
              "detail":"maildir://a/Work","failure":"MaildirFolderMissing: gone",
              "message":{"description":"<message 3>","subject":"Invoice",
                         "mailbox":"maildir://a/INBOX"}})"));
  // Bytes that are not UTF-8 do not end the writer.
  event.detail = "bad \xff byte";
  // The byte ff can never occur in UTF-8; it must come out as ef bf bd, the encoding of the
  // replacement character U+FFFD.
  EXPECT_NE(journal::journalLine(event).find("bad \xef\xbf\xbd byte"), std::string::npos);
}

TEST(JournalTest, RotatesBySizeKeepingTheNewestFilesAndLines) {
  testing_support::TempFolder folder;
  const auto path = fs::path(folder.path()) / "state" / "journal.jsonl";
  // The extra one is for the newline. The numbers 10 to 29 all have two digits, so every line has
  // this same length, and the two spare bytes in the limit below cannot hold a fourth line.
  const auto lineBytes = journal::journalLine(movedEvent(10)).size() + 1;
  // Room for three lines per file.
  journal::Journal journal(path, 3 * lineBytes + 2, 3);
  for (int number = 10; number < 30; ++number) journal.append(movedEvent(number));

  const auto files = journal::journalFiles(path);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.back(), path);
  // The limit of three counts the current file too, so the rotated names stop at .2.
  EXPECT_FALSE(fs::exists(path.string() + ".3"));
  for (const auto& file : files) EXPECT_LE(fs::file_size(file), 3 * lineBytes + 2) << file;

  // Twenty lines in three lines a file: the newest 8 survive (2 in the current file).
  const auto lines = journal::recentJournalLines(path, 0);
  // Entries 10 to 27 fill six files of three, and 28 and 29 go to the current one. The three files
  // kept hold 22-24, 25-27 and 28-29, which makes eight.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(nlohmann::json::parse(lines.front())["message"]["description"], "<message 22>");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["message"]["description"], "<message 29>");
  const auto lastTwo = journal::recentJournalLines(path, 2);
  ASSERT_EQ(lastTwo.size(), 2u);
  // A count trims from the oldest end and keeps the order, so the first of the two is entry 28, at
  // index 6 of the eight.
  EXPECT_EQ(lastTwo[0], lines[6]);
  EXPECT_EQ((fs::status(path.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST(JournalTest, InstalledJournalRecordsReportsAndTheCommandPrintsThem) {
  testing_support::TempFolder home;
  // The command below runs without --file, so this has to be the default journal path for that
  // home folder.
  const auto path = fs::path(home.path()) / "state" / "quillsort" / "journal.jsonl";
  // Both printed entries show 09:00, although movedEvent says 12:00: the clock's time replaces the
  // one in the event.
  testing_support::ManualClockGuard time(sys_days{year{2026} / December / 16} + hours(9));
  journal::installJournal(path);
  platform::reportActivity(
      {.kind = platform::ActivityKind::RuleMatched,
       .time = {},
       .message = platform::ActivityMessage{.description = "<message 1 \"Hi\">",
                                            .messageID = "a@x",
                                            .subject = "Hi",
                                            .sender = "Ann",
                                            .mailbox = "maildir://a/INBOX"},
       .rule = "Boss",
       .detail = "",
       .failure = std::nullopt});
  auto failed = movedEvent(1);
  failed.failure = "MaildirFolderMissing: gone";
  platform::reportActivity(failed);
  // Detaches the journal so that later reports no longer reach a file in this test's temporary
  // folder.
  platform::setActivitySink(nullptr);
  // A broken line, as a crash part-way through a write by another program might leave.
  tools_test::write(path.string() + ".1", "{\"time\": \n");

  // Five is more than the three lines present, so all are shown. The .1 file is read as older than
  // the current one, which puts the broken line first.
  const auto result = tools_test::run("journal -n 5", home.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "(unreadable entry)\n"
            "2026-12-16 09:00:00Z  rule matched  \"Boss\"  <message 1 \"Hi\"> from Ann in "
            "maildir://a/INBOX\n"
            "2026-12-16 09:00:00Z  moved  maildir://a/Work  <message 1> in maildir://a/INBOX  "
            "FAILED: MaildirFolderMissing: gone\n");
  EXPECT_EQ(tools_test::run("journal", fs::path(home.path()) / "elsewhere").out,
            "no journal at " + home.path() + "/elsewhere/state/quillsort/journal.jsonl yet\n");
}

}  // namespace
