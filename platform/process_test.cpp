/*
 * Exercises Process by starting real programs and looking at what they received. The tests follow
 * one sequence: create, set the launch path and arguments, launch, then reap the child with
 * waitForExit, since Process leaves waiting to its caller. ArgumentRecorder supplies a program
 * whose runs can be read back, and a folder for scratch files.
 */
#include "platform/process.h"

#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/exception.h"
#include "testing/argument_recorder.h"

namespace {

using testing_support::ArgumentRecorder;

// Returns the raw wait status, to be decoded with WIFEXITED and WEXITSTATUS. A signal can
// interrupt waitpid before the child ends, so EINTR repeats the call.
int waitForExit(pid_t pid) {
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  EXPECT_EQ(waited, pid);
  return status;
}

TEST(ProcessTest, StartsTheProgramDirectlyWithEachArgumentAsGiven) {
  // Arguments a shell or an option parser would take apart must reach the program untouched.
  ArgumentRecorder recorder;
  const std::vector<std::string> arguments = {"-rf", "",  "two words", "$(echo hi)",
                                              "a;b", "*", "--",        "line\nbreak"};
  auto process = platform::Process::create();
  process->setLaunchPath(recorder.path());
  process->setArguments(arguments);
  process->launch();
  ASSERT_GT(process->processIdentifier(), 0);
  const int status = waitForExit(process->processIdentifier());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto argv = recorder.waitForRun(0);
  ASSERT_TRUE(argv.has_value());
  // The child's argv[0] is the launch path, so it precedes the given arguments.
  std::vector<std::string> expected = {recorder.path()};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(*argv, expected);
}

TEST(ProcessTest, ProgramsThatCannotStartRaiseAndLeaveNoProcess) {
  ArgumentRecorder recorder;
  const std::string notExecutable = recorder.folder() + "/plain-file";
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  // Without any execute bit the exec is refused, although the content is a valid script.
  chmod(notExecutable.c_str(), 0600);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing file", recorder.folder() + "/no-such-command"},
      {"not executable", notExecutable},
      {"a folder", recorder.folder()},
      {"empty path", ""},
      // Not looked up in PATH: a bare name is no program of its own.
      {"bare name", "sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = platform::Process::create();
    process->setLaunchPath(c.path);
    try {
      process->launch();
      ADD_FAILURE() << "launched " << c.path;
      // Reached only if launch() did not throw; the unexpected child is still reaped.
      waitForExit(process->processIdentifier());
    } catch (const platform::Exception& failure) {
      EXPECT_EQ(failure.name(), "NSInvalidArgumentException");
      EXPECT_FALSE(failure.reason().empty());
    }
    // launch() stores the identifier only after posix_spawn succeeds, so a failure leaves it at 0.
    EXPECT_EQ(process->processIdentifier(), 0);
  }
}

TEST(ProcessTest, TheProgramStartsWithNoSignalBlockedOrIgnored) {
  // Given a launching thread that blocks SIGUSR1 and ignores SIGPIPE, the program sees neither.
  ArgumentRecorder recorder;
  const std::string status = recorder.folder() + "/status";
  // The blocked mask belongs to this thread and ends with it. The SIGPIPE action is shared by the
  // whole process, so it is saved here and restored straight after the launch.
  std::thread launcher([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGPIPE, &ignore, &previous);

    auto process = platform::Process::create();
    process->setLaunchPath("/bin/sh");
    // With sh -c, the argument after the script becomes $0, so the output path needs no quoting
    // inside the script. exec turns the launched process itself into cat, which then reports its
    // own signal masks.
    process->setArguments({"-c", "exec cat /proc/self/status > \"$0\"", status});
    process->launch();
    sigaction(SIGPIPE, &previous, nullptr);
    waitForExit(process->processIdentifier());
  });
  launcher.join();

  std::ifstream in(status);
  std::string line;
  std::map<std::string, unsigned long long> masks;
  while (std::getline(in, line)) {
    for (const char* key : {"SigBlk:", "SigIgn:"}) {
      // Both keys are 7 characters long, so substr(7) starts at the hexadecimal mask; stoull skips
      // the whitespace before it.
      if (line.rfind(key, 0) == 0) masks[key] = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  // Without this check a missing line would pass, because operator[] inserts 0 for an absent key.
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks["SigBlk:"], 0u);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, which makes it bit 12, or 0x1000.
  EXPECT_EQ(masks["SigIgn:"] & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ProcessTest, LaunchingTwiceRaises) {
  ArgumentRecorder recorder;
  auto process = platform::Process::create();
  process->setLaunchPath(recorder.path());
  process->launch();
  const pid_t first = process->processIdentifier();
  EXPECT_THROW(process->launch(), platform::Exception);
  EXPECT_EQ(process->processIdentifier(), first);
  waitForExit(first);
  // The first child has been reaped by now, so a count of 1 shows its run finished and the refused
  // launch added none.
  EXPECT_EQ(recorder.finishedRuns(), 1);
}

}  // namespace
