#include "hosts/mail/durable_files.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/mail/maildir_test_support.h"
#include "platform/exception.h"

namespace {

using maildir::FolderFlushes;
using maildir_testing::MaildirTest;
namespace fs = std::filesystem;

// A flusher that records the folders in the order it is asked to flush them, and fails for
// the folders named in `failing`.
struct FlushLog {
  std::vector<std::string> order;
  std::vector<std::string> failing;

  FolderFlushes flushes() {
    return FolderFlushes([this](const fs::path& folder) {
      order.push_back(folder.string());
      for (const std::string& name : failing) {
        if (folder == name) throw platform::Exception("MaildirWriteError", "flush " + name);
      }
    });
  }
};

TEST(FolderFlushesTest, EachFolderIsFlushedOnceAndBeforeTheFoldersItTookNamesFrom) {
  struct Rename {
    const char* from;
    const char* to;
  };
  struct Case {
    const char* name;
    std::vector<Rename> renames;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"a batch of moves into one folder", {{"in", "A"}, {"in", "A"}, {"in", "A"}}, {"A", "in"}},
      {"renames within one folder", {{"cur", "cur"}, {"cur", "cur"}}, {"cur"}},
      // Arrivals taken from new/ to cur/, then moved on: the last folder first, so that no
      // message is ever on disk under neither name.
      {"a chain of folders", {{"new", "cur"}, {"cur", "A"}}, {"A", "cur", "new"}},
      {"a chain noted the other way round", {{"cur", "A"}, {"new", "cur"}}, {"A", "cur", "new"}},
      {"moves to two folders", {{"in", "A"}, {"in", "B"}}, {"A", "B", "in"}},
      // Names moved both ways: every folder is still flushed once.
      {"a cycle", {{"A", "B"}, {"B", "A"}}, {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlushLog log;
    FolderFlushes flushes = log.flushes();
    for (const Rename& rename : c.renames) flushes.renamed(rename.from, rename.to);
    flushes.flush();
    EXPECT_EQ(log.order, c.order);
    EXPECT_TRUE(flushes.empty());
    // Flushed folders are forgotten: a second flush has nothing to do.
    flushes.flush();
    EXPECT_EQ(log.order, c.order);
  }
}

TEST(FolderFlushesTest, AFailedFlushIsRaisedAfterTheOtherFoldersWereFlushed) {
  FlushLog log;
  log.failing = {"A"};
  FolderFlushes flushes = log.flushes();
  flushes.renamed("in", "A");
  flushes.changed("B");
  try {
    flushes.flush();
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& failure) {
    EXPECT_EQ(failure.reason(), "flush A");
  }
  EXPECT_EQ(log.order, (std::vector<std::string>{"A", "in", "B"}));
  EXPECT_TRUE(flushes.empty());
}

TEST_F(MaildirTest, AFolderGoneBeforeItsFlushIsPassedOver) {
  // Given a rename into a folder that is removed before the flush, expect the flush to pass it
  // over (its names went with it) and still flush the folder the name came from.
  const fs::path gone = maildir_testing::makeMaildir(root() / "gone");
  const fs::path from = maildir_testing::deliver(work(), "cur", "1600000000.M1P1Q1.host:2,");
  FolderFlushes flushes;
  ASSERT_EQ(maildir::renameWithoutReplacing(from, gone / "cur/moved:2,", flushes),
            maildir::RenameOutcome::Renamed);
  fs::remove_all(gone);
  EXPECT_NO_THROW(flushes.flush());
  EXPECT_TRUE(flushes.empty());
  // The flush without a batch still fails loudly for a folder that is not there.
  EXPECT_THROW(maildir::syncFolder(gone / "cur"), platform::Exception);
}

}  // namespace
