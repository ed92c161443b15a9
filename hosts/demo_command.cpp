#include "hosts/demo_command.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hosts/demo_samples.h"
#include "hosts/mail/install_layout.h"
#include "hosts/rules_command.h"
#include "model/rules_file.h"
#include "platform/exception.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct DemoOptions {
  std::string folder;
  bool keep = false;
  bool noWait = false;
  double pauseSeconds = 1.5;
};

// Set by SIGINT and SIGTERM; the demo then stops the host, cleans up and ends.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void noteInterrupt(int) { g_interrupted = 1; }

// Sleeps for `duration`, or less when interrupted. Answers whether the demo may go on.
bool pause(milliseconds duration) {
  const auto end = SteadyClock::now() + duration;
  while (!g_interrupted && SteadyClock::now() < end) std::this_thread::sleep_for(milliseconds(20));
  return !g_interrupted;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uintmax_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// A TOML basic string holding `text`.
std::string tomlString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// The sandbox's layout. HOME points at the root, so the rules file is the one rulesFilePath()
// gives there and the host's other files fall under the root's XDG folders.
struct Sandbox {
  fs::path root;
  [[nodiscard]] fs::path maildir() const { return root / "Maildir"; }
  [[nodiscard]] fs::path config() const { return root / ".config" / "quillsort" / "mail.toml"; }
  [[nodiscard]] fs::path runtime() const { return root / "run"; }
  [[nodiscard]] fs::path hostLog() const { return root / "host.log"; }
  [[nodiscard]] fs::path commandLog() const { return root / demo::kCommandLogName; }
};

// The sandbox's root: `folder` when it is new or empty, else a new folder under $TMPDIR.
// Nothing when it cannot be had (the reason is on standard error).
std::optional<fs::path> makeSandboxRoot(const std::string& folder) {
  std::error_code error;
  if (!folder.empty()) {
    const fs::path root = fs::absolute(folder, error).lexically_normal();
    if (fs::exists(root, error) && (!fs::is_directory(root, error) || !fs::is_empty(root, error))) {
      std::cerr << "quillsort demo: " << root.string()
                << " is not an empty folder; name a new or empty one\n";
      return std::nullopt;
    }
    fs::create_directories(root, error);
    if (error) {
      std::cerr << "quillsort demo: cannot make " << root.string() << ": " << error.message()
                << '\n';
      return std::nullopt;
    }
    return root;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillsort-demo-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "quillsort demo: cannot make a folder like " << pattern << '\n';
    return std::nullopt;
  }
  return fs::path(pattern);
}

// Points HOME, the XDG folders and TMPDIR of this process into the sandbox. The host inherits
// them, which is what keeps it away from the user's mail, rules and journal. This process is
// still single-threaded here, so changing its environment races with nothing.
void pointHomeInto(const Sandbox& sandbox) {
  const auto set = [](const char* name, const fs::path& value) {
    ::setenv(name, value.c_str(), 1);
  };
  set("HOME", sandbox.root);
  set("XDG_CONFIG_HOME", sandbox.root / ".config");
  set("XDG_DATA_HOME", sandbox.root / ".local" / "share");
  set("XDG_STATE_HOME", sandbox.root / ".local" / "state");
  set("XDG_CACHE_HOME", sandbox.root / ".cache");
  set("XDG_RUNTIME_DIR", sandbox.runtime());
  set("TMPDIR", sandbox.root / "tmp");
}

// The account's Maildir++ tree, the host configuration and the rules file. Answers whether all
// of it was written.
bool fillSandbox(const Sandbox& sandbox) {
  std::error_code error;
  std::vector<fs::path> folders{sandbox.maildir()};
  for (const auto& name : demo::kFolders) folders.push_back(sandbox.maildir() / ("." + name));
  for (const auto& folder : folders) {
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder / sub, error);
    if (folder != sandbox.maildir()) std::ofstream(folder / "maildirfolder");
  }
  fs::create_directories(sandbox.config().parent_path(), error);
  fs::create_directories(sandbox.root / "tmp", error);
  fs::create_directory(sandbox.runtime(), error);
  fs::permissions(sandbox.runtime(), fs::perms::owner_all, error);
  std::ofstream(sandbox.config())
      << "index = " << tomlString((sandbox.root / ".local/share/quillsort/library.sqlite").string())
      << "\n\n[[account]]\nname = " << tomlString(demo::kAccountName)
      << "\ndisplay_name = " << tomlString(demo::kAccountDisplayName)
      << "\npath = " << tomlString(sandbox.maildir().string()) << '\n';
  if (error || !fs::exists(sandbox.config())) {
    std::cerr << "quillsort demo: cannot set up the sandbox in " << sandbox.root.string() << '\n';
    return false;
  }
  try {
    (void)writeRulesIfChanged(*demo::sampleRules(), rulesFilePath());
  } catch (const platform::Exception& failure) {
    std::cerr << "quillsort demo: cannot write the rules file: " << failure.reason() << '\n';
    return false;
  }
  return true;
}

// Splits the whole lines off the front of `pending` into `lines`.
void takeLines(std::string& pending, std::vector<std::string>& lines) {
  for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
    lines.push_back(pending.substr(0, end));
    pending.erase(0, end + 1);
  }
}

// `quillsort mail` on the sandbox, in a child process. Its log (standard error) goes to the
// sandbox's host.log; its standard output, which is meant for the user's terminal only (the web
// mail view's opening URL holds a one-time key), comes through a pipe and is never stored.
class HostProcess final {
 public:
  // Nothing when the process cannot be started (the reason is on standard error).
  static std::unique_ptr<HostProcess> start(const fs::path& executable, const Sandbox& sandbox) {
    std::vector<std::string> arguments{executable.string(), "mail",
                                       "--config",          sandbox.config().string(),
                                       "--runtime-folder",  sandbox.runtime().string(),
                                       "--silent"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      std::cerr << "quillsort demo: cannot make a pipe for the mail host\n";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, sandbox.hostLog().c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int status =
        ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (status != 0) {
      ::close(output[0]);
      std::cerr << "quillsort demo: cannot start " << executable.string()
                << " mail: " << std::error_code(status, std::generic_category()).message() << '\n';
      return nullptr;
    }
    ::fcntl(output[0], F_SETFL, O_NONBLOCK);
    return std::unique_ptr<HostProcess>(new HostProcess(pid, output[0], sandbox.hostLog()));
  }
  ~HostProcess() {
    (void)stop();
    ::close(m_output);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  [[nodiscard]] bool running() {
    if (m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_pid = -1;
    return m_pid > 0;
  }

  // The whole lines the host wrote to its log and its standard output since the last call.
  [[nodiscard]] std::vector<std::string> newLines() {
    std::vector<std::string> lines;
    char buffer[4096];
    for (ssize_t got; (got = ::read(m_output, buffer, sizeof buffer)) > 0;) {
      m_pendingOutput.append(buffer, static_cast<std::size_t>(got));
    }
    takeLines(m_pendingOutput, lines);
    std::ifstream in(m_log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_logOffset));
    const std::string added{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    m_logOffset += added.size();
    m_pendingLog += added;
    takeLines(m_pendingLog, lines);
    return lines;
  }

  // Asks the host to stop (it finishes the batch under way and lets its effects settle) and
  // waits for it; kills it when it has not ended in 20 seconds. Answers whether it exited 0.
  bool stop() {
    if (!running()) return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
    ::kill(m_pid, SIGTERM);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    while (running() && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    if (running()) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
      return false;
    }
    return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
  }

 private:
  HostProcess(pid_t pid, int output, fs::path log)
      : m_pid(pid), m_output(output), m_log(std::move(log)) {}

  pid_t m_pid;
  int m_status = 0;
  const int m_output;
  const fs::path m_log;
  std::uintmax_t m_logOffset = 0;
  std::string m_pendingLog;
  std::string m_pendingOutput;
};

// Where a message is: the folder ("INBOX" or the folder's name), new/ or cur/, and its Maildir
// flag letters.
struct Place {
  std::string folder;
  std::string subdir;
  std::string flags;
  fs::path file;
};

std::string describe(const Place& place) {
  std::string text = place.folder + ", ";
  text += place.flags.find('S') == std::string::npos ? "unread" : "read";
  if (place.flags.find('F') != std::string::npos) text += ", flagged";
  return text;
}

// The Message-ID header's value of the message file at `path`, or the empty text.
std::string messageIDOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line) && !line.empty() && line != "\r";) {
    if (line.size() > 11 && strncasecmp(line.c_str(), "Message-ID:", 11) == 0) {
      const auto first = line.find('<');
      const auto last = line.rfind('>');
      if (first != std::string::npos && last != std::string::npos && first < last)
        return line.substr(first + 1, last - first - 1);
    }
  }
  return {};
}

// Every message file of the tree with its place, the inbox first.
std::vector<std::pair<Place, std::string>> listTree(const fs::path& maildir) {
  std::vector<std::pair<std::string, fs::path>> folders{{"INBOX", maildir}};
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(maildir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 1 && name[0] == '.' && entry.is_directory(error)) {
      folders.emplace_back(name.substr(1), entry.path());
    }
  }
  std::vector<std::pair<Place, std::string>> found;
  for (const auto& [folder, path] : folders) {
    for (const char* sub : {"new", "cur"}) {
      for (const auto& entry : fs::directory_iterator(path / sub, error)) {
        const std::string name = entry.path().filename().string();
        const auto info = name.find(":2,");
        Place place{folder, sub, info == std::string::npos ? "" : name.substr(info + 3),
                    entry.path()};
        found.emplace_back(std::move(place), messageIDOf(entry.path()));
      }
    }
  }
  return found;
}

std::optional<Place> locate(const fs::path& maildir, const std::string& messageID) {
  for (auto& [place, id] : listTree(maildir)) {
    if (id == messageID) return place;
  }
  return std::nullopt;
}

// What changes while a batch's effects are still under way: the tree's file names and the two
// logs' sizes.
std::string activitySignature(const Sandbox& sandbox) {
  std::string signature;
  for (const auto& [place, id] : listTree(sandbox.maildir())) signature += place.file.string();
  signature += '|' + std::to_string(fileSize(sandbox.hostLog()));
  signature += '|' + std::to_string(fileSize(sandbox.commandLog()));
  return signature;
}

// The Date header's text for now, in the C locale's English names.
std::string dateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);
  std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %s", kDays[local.tm_wday],
                local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, zone);
  return text;
}

void printLines(const std::vector<std::string>& lines, const char* label) {
  for (const auto& line : lines) std::cout << "      " << label << line << '\n';
}

// How `quillsort mail` announces its web mail view on standard output.
constexpr std::string_view kViewLine = "Mail view: ";

// Prints what the host and the sample command wrote since the last call.
class ActivityPrinter {
 public:
  ActivityPrinter(HostProcess& host, fs::path commandLog)
      : m_host(host), m_commandLog(std::move(commandLog)) {}

  // The web mail view's opening URL, once the host has printed it.
  [[nodiscard]] const std::optional<std::string>& viewURL() const { return m_viewURL; }

  // Answers whether one of the host's new lines holds `marker`.
  bool printNew(std::string_view marker = "quillsort mail: batch of") {
    const auto lines = m_host.newLines();
    printLines(lines, "host: ");
    for (const auto& line : lines) {
      if (line.starts_with(kViewLine)) m_viewURL = line.substr(kViewLine.size());
    }
    const std::string commands = fileText(m_commandLog);
    if (commands.size() > m_commandBytes) {
      std::string added = commands.substr(m_commandBytes);
      m_commandBytes = commands.size();
      std::replace(added.begin(), added.end(), '\t', '|');
      std::vector<std::string> entries;
      for (std::size_t start = 0, end; (end = added.find('\n', start)) != std::string::npos;
           start = end + 1) {
        entries.push_back(added.substr(start, end - start));
      }
      printLines(entries, "log-message: ");
    }
    return std::any_of(lines.begin(), lines.end(), [marker](const std::string& line) {
      return line.find(marker) != std::string::npos;
    });
  }

 private:
  HostProcess& m_host;
  const fs::path m_commandLog;
  std::size_t m_commandBytes = 0;
  std::optional<std::string> m_viewURL;
};

// Waits until the host has reported `messageID` in a batch and taken it out of new/, then until
// the batch's effects (moves, flags, the command, notifications) have stopped changing
// anything, printing what happens. Answers false when the host ended or took too long.
bool followDelivery(const Sandbox& sandbox, HostProcess& host, ActivityPrinter& printer,
                    const std::string& messageID) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  bool batched = false;
  for (;;) {
    batched = printer.printNew() || batched;
    const auto place = locate(sandbox.maildir(), messageID);
    if (batched && place && !(place->folder == "INBOX" && place->subdir == "new")) break;
    if (!host.running()) {
      std::cerr << "quillsort demo: the mail host ended; its log is " << sandbox.hostLog().string()
                << '\n';
      return false;
    }
    if (SteadyClock::now() > deadline) {
      std::cerr << "quillsort demo: the mail host did not take the message within 30 seconds\n";
      return false;
    }
    if (!pause(milliseconds(50))) return false;
  }
  const auto settleEnd = SteadyClock::now() + std::chrono::seconds(10);
  std::string signature = activitySignature(sandbox);
  for (int unchanged = 0; unchanged < 3 && SteadyClock::now() < settleEnd;) {
    if (!pause(milliseconds(150))) return false;
    printer.printNew();
    const std::string now = activitySignature(sandbox);
    unchanged = now == signature ? unchanged + 1 : 0;
    signature = now;
  }
  return true;
}

// Waits for the host's line that it has found its inboxes, printing what it writes. Arrivals
// before its watcher starts are taken all the same; waiting only keeps its start-up lines apart
// from the first message's. Answers false when the host ended or took too long.
bool waitUntilWatching(const Sandbox& sandbox, HostProcess& host, ActivityPrinter& printer) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (!printer.printNew(" inboxes")) {
    if (!host.running()) {
      std::cerr << "quillsort demo: the mail host did not start; its log is "
                << sandbox.hostLog().string() << '\n';
      return false;
    }
    if (SteadyClock::now() > deadline) {
      std::cerr << "quillsort demo: the mail host did not start within 30 seconds\n";
      return false;
    }
    if (!pause(milliseconds(50))) return false;
  }
  return true;
}

// Writes the message to tmp/ and renames it into the inbox's new/, as a delivery agent does.
bool deliver(const Sandbox& sandbox, const demo::SampleMessage& message, int number) {
  const std::string name = std::to_string(std::time(nullptr)) + ".demo" + std::to_string(number) +
                           "_" + std::to_string(::getpid()) + ".quillsort-demo";
  const fs::path tmp = sandbox.maildir() / "tmp" / name;
  std::ofstream(tmp, std::ios::binary) << message.text;
  std::error_code error;
  fs::rename(tmp, sandbox.maildir() / "new" / name, error);
  if (error) {
    std::cerr << "quillsort demo: cannot deliver into " << sandbox.maildir().string() << ": "
              << error.message() << '\n';
    return false;
  }
  return true;
}

void printSummary(const Sandbox& sandbox, const std::vector<demo::SampleMessage>& messages,
                  const fs::path& executable, bool removed) {
  std::cout << "\nWhere each message ended up:\n";
  std::optional<fs::path> example;
  for (const auto& message : messages) {
    const auto place = locate(sandbox.maildir(), message.messageID);
    std::string where = place ? describe(*place) : "nowhere (missing)";
    where.resize(std::max<std::size_t>(where.size(), 28), ' ');
    std::cout << "  " << where << "  " << message.subject << '\n';
    if (place && place->folder == "INBOX" && !example) example = place->file;
  }
  const std::string commands = fileText(sandbox.commandLog());
  std::cout << "\nThe sample command log-message ran "
            << std::count(commands.begin(), commands.end(), '\n') << " times and wrote "
            << sandbox.commandLog().string() << ".\n";

  const std::string quillsort = executable.string();
  const std::string rules = rulesFilePath();
  std::cout << "\nTo look further:\n"
            << "  the sandbox:           " << sandbox.root.string() << '\n'
            << "  the rules:             " << quillsort << " rules show " << rules << '\n';
  if (example) {
    std::cout << "  why rules matched:     " << quillsort << " check --rules " << rules << ' '
              << example->string() << '\n';
  }
  std::cout << "  what the rules did:    HOME=" << sandbox.root.string()
            << " XDG_STATE_HOME=" << (sandbox.root / ".local" / "state").string() << ' '
            << quillsort << " journal\n"
            << "  the mail host's log:   " << sandbox.hostLog().string() << '\n';
  if (removed) {
    std::cout << "The sandbox is removed when the demo ends; `quillsort demo --keep` keeps it.\n";
  }
}

// Runs the whole demo in `sandbox`; answers the exit status.
int runDemo(const Sandbox& sandbox, const DemoOptions& options) {
  pointHomeInto(sandbox);
  if (!fillSandbox(sandbox)) return 1;
  const fs::path executable = mail_host::currentExecutable();
  const bool removeAtEnd = options.folder.empty() && !options.keep;

  std::cout << "Quillsort demo in " << sandbox.root.string() << "\n\n"
            << "The Maildir account \"" << demo::kAccountName << "\" is at "
            << sandbox.maildir().string() << " with the folders INBOX";
  for (const auto& folder : demo::kFolders) std::cout << ", " << folder;
  std::cout << ".\nIts rules file, " << rulesFilePath() << ":\n\n";
  (void)showRules(rulesFilePath(), std::cout, std::cerr);
  std::cout << "\nStarting the mail host: " << executable.string() << " mail --config "
            << sandbox.config().string() << "\n\n"
            << std::flush;

  auto host = HostProcess::start(executable, sandbox);
  if (!host) return 1;
  ActivityPrinter printer(*host, sandbox.commandLog());
  if (!waitUntilWatching(sandbox, *host, printer)) return g_interrupted ? 130 : 1;
  std::cout << '\n';

  const auto messages = demo::sampleMessages(dateNow());
  int number = 0;
  for (const auto& message : messages) {
    ++number;
    if (number > 1 && !pause(milliseconds(static_cast<long>(options.pauseSeconds * 1000)))) break;
    std::cout << '[' << number << '/' << messages.size() << "] From: " << message.from << '\n'
              << "      Subject: " << message.subject << '\n'
              << std::flush;
    if (!deliver(sandbox, message, number)) return 1;
    if (!followDelivery(sandbox, *host, printer, message.messageID)) {
      if (g_interrupted) break;
      return 1;
    }
    const auto place = locate(sandbox.maildir(), message.messageID);
    std::cout << "      => now in " << (place ? describe(*place) : "no folder (missing)") << "\n\n"
              << std::flush;
  }
  if (g_interrupted) {
    (void)host->stop();
    std::cout << "Interrupted.\n";
    return 130;
  }
  const bool wait = !options.noWait && printer.viewURL() && ::isatty(STDIN_FILENO) == 1;
  if (!wait) {
    const bool stopped = host->stop();
    host.reset();
    if (!stopped) {
      std::cerr << "quillsort demo: the mail host did not end cleanly; its log is "
                << sandbox.hostLog().string() << '\n';
      return 1;
    }
  }
  printSummary(sandbox, messages, executable, removeAtEnd);
  if (!wait) return 0;

  // The host keeps running, so the messages can be looked at in the web mail view (and more
  // mail dropped into the inbox's new/) until Ctrl-C.
  std::cout << "\nThe mail host keeps running. Open the web mail view at\n  " << *printer.viewURL()
            << "\nand press Ctrl-C to stop.\n"
            << std::flush;
  while (pause(milliseconds(200)) && host->running()) {
    printer.printNew();
    std::cout << std::flush;
  }
  std::cout << "Stopping the mail host.\n";
  (void)host->stop();
  return 0;
}

int demoMain(const DemoOptions& options) {
  const auto root = makeSandboxRoot(options.folder);
  if (!root) return 1;
  struct sigaction action {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  const Sandbox sandbox{*root};
  const int status = runDemo(sandbox, options);
  if (options.folder.empty() && !options.keep) {
    std::error_code error;
    fs::remove_all(sandbox.root, error);
  }
  return status;
}

}  // namespace

void addDemoCommand(CLI::App& app) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* demo = app.add_subcommand(
      "demo",
      "Show the rules at work: make a sandbox with a Maildir account and sample rules, run the "
      "mail host on it, deliver sample messages one by one and show what happened to each. "
      "Writes nothing outside the sandbox.");
  demo->add_option("--folder", options->folder,
                   "The sandbox folder, new or empty; kept at the end (default: a new folder "
                   "under $TMPDIR, removed at the end)");
  demo->add_flag("--keep", options->keep, "Keep the sandbox made under $TMPDIR");
  demo->add_flag("--no-wait", options->noWait,
                 "Exit after the summary instead of keeping the host and its web mail view running "
                 "until Ctrl-C (also the case when standard input is not a terminal)");
  demo->add_option("--pause", options->pauseSeconds, "Seconds between deliveries")
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str();
  demo->callback([options] {
    const int status = demoMain(*options);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}
