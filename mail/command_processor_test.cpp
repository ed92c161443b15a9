/*
 * Tests the command processor end to end: real executables are started through the background
 * queue, and the arguments they received or the failures logged are compared with what was
 * expected. The fixture installs a recording program in a temporary data folder, redirects stored
 * paths there and supplies messages from a fake library. Commands run asynchronously, so the tests
 * wait, with a time bound, for a numbered finished run or a log line before checking. Tests about
 * concurrency hold their commands at a gate file, which fixes what is running at the moment of the
 * check.
 */
#include "mail/command_processor.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/exception.h"
#include "testing/argument_recorder.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/path_mapping_guard.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ArgumentRecorder;
using testing_support::FakeMailLibrary;
using testing_support::Generation;
using testing_support::LogCapture;
using testing_support::MessageSpec;
using testing_support::PathMappingGuard;
using Arguments = std::vector<std::string>;

// Changes only the data folder and keeps the rest of the default mapping. With the folder
// "/tmp/r/data/", the stored path "/usr/share/quillsort/commands/missing" resolves to
// "/tmp/r/data/commands/missing".
platform::PathMapping mappingWithData(std::string folder) {
  auto mapping = platform::defaultPathMapping();
  mapping.data = std::move(folder);
  return mapping;
}

// The stored path of the recording command, as a rule holds it.
constexpr const char* kStoredCommand = "/usr/share/quillsort/commands/record-arguments";

// Given a recording command installed in the commands folder of a mapped data folder, and a
// library with one account "Work".
class CommandProcessorTest : public ::testing::Test {
 protected:
  CommandProcessorTest()
      : m_recorder("data/commands/record-arguments"),
        m_paths(mappingWithData(m_recorder.folder() + "/data/")),
        m_library(std::make_shared<FakeMailLibrary>()),
        m_work(m_library->addAccount("imap://work", "Work")) {}

  // Runs the command for a message made from `spec` and returns the arguments it received
  // (argv[0] dropped), or fails.
  Arguments argumentsFor(MessageSpec spec, int run) {
    // Cases that name no account get "Work", so a test of a nameless account has to set its own.
    if (!spec.account) spec.account = m_work;
    auto message = m_library->addMessage(std::move(spec));
    // The processor is a temporary that is gone after this statement; the run continues because
    // the queued task holds its own path and arguments.
    QuillsortCommandProcessor::initWithCmd(kStoredCommand, message)->run();
    // Runs are numbered from 0 in the order they finish, over the whole life of the fixture's
    // recorder, so a test calling this repeatedly must pass a number one higher each time.
    auto argv = m_recorder.waitForRun(run);
    if (!argv || argv->empty()) {
      ADD_FAILURE() << "the command did not run";
      return {};
    }
    EXPECT_EQ(argv->front(), m_recorder.path()) << "the resolved path is the program";
    return Arguments(argv->begin() + 1, argv->end());
  }

  // Members are initialised in this order: the mapping needs the recorder's folder, and the
  // account needs the library. Reordering them would read members not yet constructed.
  ArgumentRecorder m_recorder;
  PathMappingGuard m_paths;
  std::shared_ptr<FakeMailLibrary> m_library;
  std::shared_ptr<testing_support::FakeMailAccount> m_work;
};

// Waits (bounded) until the log holds at least `count` lines.
std::vector<std::string> waitForLines(const LogCapture& log, std::size_t count) {
  // At the deadline the lines present so far are returned, so a missing line shows up as a failed
  // comparison in the caller and not as a hang.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.lines().size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return log.lines();
}

TEST_F(CommandProcessorTest, PassesTheSixFieldsInOrder) {
  // The second sender, the second To entry and the Cc entry are there to be ignored: one sender
  // and one recipient are passed, and To wins over Cc.
  const auto arguments =
      argumentsFor({.subject = "Invoice 42",
                    .senders = {"Ann Example <ann@example.org>", "Bob <bob@example.org>"},
                    .to = {"boss@example.org", "second@example.org"},
                    .cc = {"cc@example.org"},
                    .messageID = "<42@example.org>"},
                   0);
  EXPECT_EQ(arguments, (Arguments{"Invoice 42", "Ann Example", "Ann Example <ann@example.org>",
                                  "boss@example.org", "Work", "<42@example.org>"}));
}

TEST_F(CommandProcessorTest, AbsentValuesArriveAsEmptyArgumentsInTheirPositions) {
  auto unnamed = m_library->addAccount("imap://unnamed");
  const struct {
    const char* name;
    MessageSpec spec;
    Arguments expected;
  } cases[] = {
      {"everything absent", {.account = unnamed}, {"", "", "", "", "", ""}},
      {"no subject",
       {.senders = {"a@x.org"}, .to = {"b@x.org"}, .messageID = "<1@x>"},
       {"", "a@x.org", "a@x.org", "b@x.org", "Work", "<1@x>"}},
      {"no sender display name",
       {.subject = "S", .senders = {"a@x.org"}, .noSenderAddressComment = true, .to = {"b@x"}},
       {"S", "", "a@x.org", "b@x", "Work", ""}},
      {"no To: the first Cc entry",
       {.subject = "S", .cc = {"c@x.org", "d@x.org"}, .messageID = "<2@x>"},
       {"S", "", "", "c@x.org", "Work", "<2@x>"}},
      {"account without a name",
       {.account = unnamed, .subject = "S", .messageID = "<3@x>"},
       {"S", "", "", "", "", "<3@x>"}},
      {"older generation: single texts as the library gives them",
       {.subject = "S",
        .senders = {"Ann <ann@x.org>"},
        .to = {"b@x.org", "c@x.org"},
        .generation = Generation::Older},
       {"S", "Ann", "Ann <ann@x.org>", "b@x.org, c@x.org", "Work", ""}},
      // Nothing from a message is read as an option or by a shell.
      {"fields that look like options or shell text",
       {.subject = "-rf --help", .senders = {"$(touch pwned)"}, .to = {"; rm -rf ~"}},
       {"-rf --help", "$(touch pwned)", "$(touch pwned)", "; rm -rf ~", "Work", ""}},
      {"a hostile subject: quotes, separators, substitutions, newlines, a leading dash",
       {.subject = "-e \"a\" 'b' `touch pwned`; $(touch pwned) && x | y > pwned\nline 2\r\n*",
        .messageID = "<'$HOME'\n\"@x>"},
       {"-e \"a\" 'b' `touch pwned`; $(touch pwned) && x | y > pwned\nline 2\r\n*", "", "", "",
        "Work", "<'$HOME'\n\"@x>"}},
  };
  // All cases share one recorder, so the number keeps rising; restarting at 0 would compare a
  // later case with the first case's arguments.
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argumentsFor(c.spec, run++), c.expected);
  }
  // The name is relative to the test's working directory, where a touch or redirection from the
  // texts above would have left the file if a shell had evaluated it there.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(CommandProcessorTest, FailuresWhileReadingTheMessagePassToTheCaller) {
  auto message = m_library->addMessage({.account = m_work, .subject = "S"});
  // The failure is raised inside initWithCmd(), before there is a processor to run, so no command
  // or thread is involved.
  message->failOn("subject", {.name = "NSGenericException", .reason = "gone"});
  EXPECT_THROW(QuillsortCommandProcessor::initWithCmd(kStoredCommand, message),
               platform::Exception);
}

TEST_F(CommandProcessorTest, CommandsThatCannotStartAreLoggedOnce) {
  const std::string notExecutable = m_recorder.folder() + "/data/commands/not-executable";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // mode is changed.
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  // Readable but without any execute bit, which gives "Permission denied" where the missing file
  // gives "No such file or directory".
  chmod(notExecutable.c_str(), 0600);
  const auto folder = m_recorder.folder();
  const struct {
    const char* name;
    std::string cmd;
    std::string line;
  } cases[] = {
      {"no file at the path", "/usr/share/quillsort/commands/missing",
       "Quillsort: Unable to launch command '" + folder +
           "/data/commands/missing': NSInvalidArgumentException: launch path not accessible: No "
           "such file or directory"},
      {"not executable", "/usr/share/quillsort/commands/not-executable",
       "Quillsort: Unable to launch command '" + notExecutable +
           "': NSInvalidArgumentException: launch path not accessible: Permission denied"},
      {"empty command", "",
       "Quillsort: Unable to launch command '': NSInvalidArgumentException: launch path is not a "
       "full path"},
      {"relative path", "record-arguments",
       "Quillsort: Unable to launch command 'record-arguments': NSInvalidArgumentException: launch "
       "path is not a full path"},
  };
  auto message = m_library->addMessage({.account = m_work, .subject = "S"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the single line waited for belongs to this case.
    LogCapture log;
    QuillsortCommandProcessor::initWithCmd(c.cmd, message)->run();
    EXPECT_EQ(waitForLines(log, 1), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(m_recorder.finishedRuns(), 0);
}

TEST_F(CommandProcessorTest, ALongCommandHoldsUpNeitherTheCallerNorOtherCommands) {
  // Given a command that waits for a gate file before recording, run twice from one processor
  // (as a reminder does), and a quick command run after it: the quick one finishes while both
  // slow runs still wait; opening the gate lets both slow runs finish with the same arguments.
  const std::string gate = m_recorder.folder() + "/gate";
  const std::string slow = m_recorder.folder() + "/data/commands/slow";
  // The quoted "$@" keeps the six arguments separate and intact, empty ones included. The exec
  // replaces the shell with the recorder under its own path, so argv[0] matches that of a direct
  // run.
  std::ofstream(slow) << "#!/bin/sh\nwhile [ ! -e '" << gate << "' ]; do sleep 0.01; done\n"
                      << "exec '" << m_recorder.path() << "' \"$@\"\n";
  chmod(slow.c_str(), 0700);

  auto message = m_library->addMessage({.account = m_work, .subject = "Slow"});
  auto slowProcessor =
      QuillsortCommandProcessor::initWithCmd("/usr/share/quillsort/commands/slow", message);
  slowProcessor->run();
  slowProcessor->run();
  // The limit is at least 4 and the slow runs take two places, so this third command starts at
  // once and is not queued.
  QuillsortCommandProcessor::initWithCmd(kStoredCommand, message)->run();

  // Run 0 is the first to finish, which has to be the quick command although it was started last.
  const auto quick = m_recorder.waitForRun(0);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(m_recorder.finishedRuns(), 1);

  // Creating the empty file is what opens the gate; both scripts poll for its existence.
  std::ofstream(gate).close();
  const auto first = m_recorder.waitForRun(1);
  const auto second = m_recorder.waitForRun(2);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Whole argument vectors are compared, program path included, which works because the slow
  // script ends by becoming the recorder.
  EXPECT_EQ(*first, *quick);
  EXPECT_EQ(*second, *quick);
}

TEST_F(CommandProcessorTest, AtMostTheLimitRunAtOnceAndTheRestStartInOrderAsOthersEnd) {
  // Given a command that leaves a mark named after its subject as it starts and then waits for a
  // gate file before recording, run for more messages than the limit: only the first `limit`
  // runs start while the gate is closed, and once it opens every run finishes.
  const auto limit = static_cast<int>(concurrentCommandLimit());
  // Three runs more than can start at once. With 8 processors the limit is 16, so 19 runs are made
  // with subjects "0" to "18", and "16" to "18" have to wait.
  const int runs = limit + 3;
  const std::string gate = m_recorder.folder() + "/gate";
  const std::string marks = m_recorder.folder() + "/started";
  std::filesystem::create_directory(marks);
  const std::string blocking = m_recorder.folder() + "/data/commands/blocking";
  // The mark is an empty file named after the first argument, the subject, and is made before the
  // wait, so it shows that a command started even while the gate is closed.
  std::ofstream(blocking) << "#!/bin/sh\n: > '" << marks << "'/\"$1\"\n"
                          << "while [ ! -e '" << gate << "' ]; do sleep 0.01; done\n"
                          << "exec '" << m_recorder.path() << "' \"$@\"\n";
  chmod(blocking.c_str(), 0700);
  // Directory entries come in no fixed order, so the names are gathered in a set for comparison.
  const auto started = [&] {
    std::set<std::string> subjects;
    for (const auto& mark : std::filesystem::directory_iterator(marks)) {
      subjects.insert(mark.path().filename().string());
    }
    return subjects;
  };

  for (int run = 0; run < runs; ++run) {
    auto message = m_library->addMessage({.account = m_work, .subject = std::to_string(run)});
    QuillsortCommandProcessor::initWithCmd("/usr/share/quillsort/commands/blocking", message)
        ->run();
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (started().size() < static_cast<std::size_t>(limit) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Time for a run beyond the limit to start, were it let through.
  std::this_thread::sleep_for(300ms);
  std::set<std::string> first;
  for (int run = 0; run < limit; ++run) first.insert(std::to_string(run));
  // Comparing the subjects themselves, not just their count, also shows that no later message
  // overtook one of the first.
  EXPECT_EQ(started(), first) << "the first runs, and only as many as the limit";
  EXPECT_EQ(m_recorder.finishedRuns(), 0);

  // The gate stays open, so commands taken from the queue afterwards pass it without waiting.
  std::ofstream(gate).close();
  std::set<std::string> finished;
  // Runs are awaited by finishing position, which need not match the subject's number, so the
  // subjects are collected and compared as a set.
  for (int run = 0; run < runs; ++run) {
    const auto argv = m_recorder.waitForRun(run, 20s);
    ASSERT_TRUE(argv.has_value()) << "run " << run << " of " << runs << " did not finish";
    // The program path plus the six arguments; the subject is therefore at index 1.
    ASSERT_EQ(argv->size(), 7U);
    finished.insert((*argv)[1]);
  }
  std::set<std::string> all = first;
  for (int run = limit; run < runs; ++run) all.insert(std::to_string(run));
  EXPECT_EQ(finished, all);
  // A set hides duplicates, so a command run twice would show only in this count.
  EXPECT_EQ(m_recorder.finishedRuns(), runs) << "each run exactly once";
}

}  // namespace
