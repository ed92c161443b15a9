/*
 * Runs the rules over the delivered messages of one account's inbox, either as a preview or for
 * real. The command-line callback fills in the options and calls applyRules, which loads the
 * library, finds the account and inbox, reads the rules and then makes up to two passes. The first
 * explains each message on its own, prints the effects and adds them to the totals; it runs in
 * both modes. The second, with --execute, evaluates the same messages again in batches and has the
 * results change the mailboxes. A dry run works on a temporary copy of the index and returns
 * before the journal is installed.
 */
#include "hosts/apply_command.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "hosts/check_library.h"
#include "hosts/effects_text.h"
#include "hosts/journal.h"
#include "hosts/mail/maildir_config.h"
#include "hosts/mail/maildir_library.h"
#include "mail/driver.h"
#include "mail/explanation.h"
#include "mail/rule_results.h"
#include "model/rule.h"
#include "model/rule_set.h"
#include "model/rules_file.h"
#include "platform/exception.h"

namespace {

namespace fs = std::filesystem;

// Messages per batch with --execute: bounded so one batch's groups stay a reasonable size for
// the library calls, while most inboxes still go in one batch.
constexpr std::size_t kBatchSize = 500;
// From this many messages on, a terminal gets a progress bar.
constexpr std::size_t kProgressThreshold = 200;
constexpr int kProgressWidth = 30;

// A folder of our own for the dry run's copy of the index, removed with its contents at the end.
class ScratchFolder {
 public:
  // mkdtemp overwrites the six X characters in the buffer it is given, so the pattern is a mutable
  // string and holds the real path afterwards. Failure is thrown as platform::Exception, which
  // applyRules catches together with configuration errors and turns into status 1.
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillsort-apply-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      throw platform::Exception("ApplyError", "cannot make a temporary folder");
    }
    m_path = pattern;
  }
  // Uses the error_code overload because an exception leaving a destructor would end the program;
  // a folder that cannot be removed is left behind silently.
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other owner still uses
  // it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Draws "[#####     ] 120/5000" on standard error, redrawn only when the bar or the count's
// percentage changes, and cleared at the end.
class ProgressBar {
 public:
  // The threshold also protects show() from dividing by zero: an active bar has a total of at
  // least 200. With fewer messages, or with standard error redirected, the bar writes nothing.
  ProgressBar(std::size_t total, const char* what)
      : m_total(total),
        m_what(what),
        m_active(total >= kProgressThreshold && ::isatty(STDERR_FILENO) == 1) {}
  ~ProgressBar() {
    if (m_active) std::cerr << "\r\033[K" << std::flush;
  }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void show(std::size_t done) {
    if (!m_active) return;
    const auto percent = done * 100 / m_total;
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    // Integer division rounds down: 2500 of 5000 gives 50 percent and 15 of the 30 cells, while
    // 120 of 5000 gives 2 percent and no filled cell yet.
    const auto filled = static_cast<int>(done * kProgressWidth / m_total);
    std::cerr << '\r' << m_what << " [" << std::string(filled, '#')
              << std::string(kProgressWidth - filled, ' ') << "] " << done << '/' << m_total
              << std::flush;
  }

 private:
  const std::size_t m_total;
  const char* const m_what;
  const bool m_active;
  // 101 is no reachable percentage, so the first call to show() draws even at 0 percent.
  std::size_t m_lastPercent = 101;
};

struct Totals {
  std::size_t matched = 0;
  std::size_t flagChanges = 0;
  std::size_t copies = 0;
  std::size_t moves = 0;
  // Effects apply never carries out.
  std::size_t arrivalEffects = 0;
};

// Adds one message's effects to the running totals. The groups are summed, so a message listed
// under two copy destinations counts as two copies. Sound and vibration count at most once per
// call, the other arrival effects once per entry.
void count(const QuillsortRuleResults& effects, Totals& totals) {
  for (const auto& [flags, messages] : effects.flagsForMessages()) {
    totals.flagChanges += messages.size();
  }
  for (const auto& [destination, messages] : effects.copiesForMessages()) {
    totals.copies += messages.size();
  }
  for (const auto& [destination, messages] : effects.movesForMessages()) {
    totals.moves += messages.size();
  }
  totals.arrivalEffects += effects.alerts().size() + effects.cmds().size() +
                           effects.repeats().size() + (effects.sound() ? 1 : 0) +
                           (effects.vibrate() ? 1 : 0);
}

// The cur/ messages of the inbox: those in new/ are the mail host's to take.
std::vector<mailhost::MessagePtr> deliveredMessages(const maildir::MaildirLibrary& library,
                                                    const mailhost::MailboxUid& inbox,
                                                    std::size_t& leftInNew) {
  // The inbox listing can include messages still in new/, so their library IDs are collected first
  // and filtered out below. The result keeps the listing's order.
  std::set<std::uint32_t> arrivals;
  for (const auto& message : library.newMessages(inbox)) arrivals.insert(message->libraryID());
  leftInNew = arrivals.size();
  std::vector<mailhost::MessagePtr> delivered;
  for (const auto& message : library.messagesIn(inbox)) {
    if (!arrivals.contains(message->libraryID())) delivered.push_back(message);
  }
  return delivered;
}

// The configuration with the index replaced by a copy in `scratch`, so a dry run writes nothing
// the host keeps. SQLite's write-ahead log is copied with it, so the copy holds the latest IDs.
maildir::MaildirConfig withScratchIndex(maildir::MaildirConfig config, const fs::path& scratch) {
  const auto copy = scratch / "library.sqlite";
  // The suffix goes on both names because SQLite finds the log by the database's own file name. A
  // missing file is skipped, and the original path must stay in the config until both have been
  // tried.
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ignored;
    const fs::path from = config.indexPath.string() + suffix;
    if (fs::is_regular_file(from, ignored)) {
      fs::copy_file(from, copy.string() + suffix, fs::copy_options::overwrite_existing, ignored);
    }
  }
  config.indexPath = copy;
  return config;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

int applyRules(const ApplyOptions& options, std::ostream& out, std::ostream& err) {
  // Declared before the library so that it is destroyed after it: the folder holding the index
  // copy must outlast the library that was given its path.
  std::unique_ptr<ScratchFolder> scratch;
  std::shared_ptr<maildir::MaildirLibrary> library;
  try {
    auto config = maildir::loadConfig(options.configPath);
    if (!options.execute) {
      scratch = std::make_unique<ScratchFolder>();
      config = withScratchIndex(std::move(config), scratch->path());
    }
    library = std::make_shared<maildir::MaildirLibrary>(std::move(config));
  } catch (const platform::Exception& failure) {
    err << "quillsort: " << failure.reason() << '\n';
    return 1;
  }
  check_host::InstalledLibrary installed(library);

  const auto account = library->accountWithURLString("maildir://" + options.account);
  if (!account) {
    std::vector<std::string> names;
    for (const auto& known : library->mailAccounts()) {
      // The cast is needed to reach name(); an account of another type is left out of the list in
      // the error text.
      if (const auto* maildir = dynamic_cast<const maildir::MaildirAccount*>(known.get())) {
        names.push_back(maildir->name());
      }
    }
    err << "quillsort: no account named " << quotedText(options.account) << " in "
        << options.configPath.string()
        << " (accounts: " << (names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", ")))
        << ")\n";
    return 1;
  }
  std::shared_ptr<mailhost::MailboxUid> inbox;
  try {
    inbox = account->primaryMailboxUid();
  } catch (const platform::Exception& failure) {
    err << "quillsort: account " << options.account << ": " << failure.reason() << '\n';
    return 1;
  }
  if (!inbox) {
    err << "quillsort: account " << options.account << " has no inbox\n";
    return 1;
  }

  const auto rules = readRules(options.rulesPath);
  out << "Rules: " << options.rulesPath << (rules->enabled() ? "" : " (off)") << '\n';
  if (!rules->enabled()) {
    out << "The rules are off: nothing to do.\n";
    return 0;
  }

  std::size_t leftInNew = 0;
  const auto messages = deliveredMessages(*library, *inbox, leftInNew);
  out << "Inbox " << inbox->URLString() << ": " << plural(messages.size(), "message", "messages")
      << (leftInNew > 0 ? fmt::format(" ({} in new/ left for the mail host)", leftInNew) : "")
      << '\n';

  // What each message would get, as the driver would find it (location conditions evaluated).
  Totals totals;
  {
    // The inner block ends the bar's life, and so clears its line, before the summary is printed.
    ProgressBar progress(messages.size(), "checking");
    std::size_t done = 0;
    for (const auto& message : messages) {
      const auto explanation = explainMessage(*rules, message, LocationConditions::Evaluate);
      // Advances before the test for matches, so messages that no rule matched still move the bar.
      progress.show(++done);
      std::vector<std::string> matched;
      for (const auto& entry : explanation.rules) {
        if (entry.outcome == QuillsortRuleExplanation::Outcome::Matched) {
          matched.push_back(quotedText(entry.rule->label()));
        }
      }
      if (matched.empty()) continue;
      ++totals.matched;
      out << '\n'
          << message->description() << ": " << fmt::format("{}", fmt::join(matched, ", ")) << '\n';
      (void)printEffects(*explanation.effects, "  ", out);
      count(*explanation.effects, totals);
    }
  }

  out << '\n'
      << plural(totals.matched, "message", "messages") << " matched; "
      << (options.execute ? "" : "would ") << "set flags on " << totals.flagChanges << ", copy "
      << totals.copies << ", move " << totals.moves << '\n';
  if (totals.arrivalEffects > 0) {
    out << "Not carried out by apply: "
        << plural(totals.arrivalEffects, "sound, vibration, notification, command or reminder",
                  "sounds, vibrations, notifications, commands and reminders")
        << '\n';
  }
  if (!options.execute) {
    out << "Nothing was changed; run with --execute to carry the changes out.\n";
    return 0;
  }

  journal::installJournal(options.journalPath);
  ProgressBar progress(messages.size(), "applying");
  // With 1200 messages the batches are 0 to 500, 500 to 1000 and 1000 to 1200; min() cuts the last
  // one short. An empty inbox runs no batch.
  for (std::size_t start = 0; start < messages.size(); start += kBatchSize) {
    const auto end = std::min(messages.size(), start + kBatchSize);
    const mailhost::MessageList batch(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                      messages.begin() + static_cast<std::ptrdiff_t>(end));
    // The driver's own evaluation and the results' own execution, as for mail arriving; a
    // failing library call is logged there and the next group follows.
    const auto results = resultsForMessages(*rules, batch, false, false);
    results->executeMailboxChanges(*library->store());
    progress.show(end);
  }
  platform::setActivitySink(nullptr);
  out << "Done.\n";
  return 0;
}

// Registers the subcommand. The callback runs during parsing, after this function has returned, so
// the option values live in shared pointers that the callback captures by value.
void addApplyCommand(CLI::App& app) {
  auto* apply = app.add_subcommand("apply", "Run the rules over the messages already in an inbox");
  apply->footer(
      "Runs the rules over the messages in ACCOUNT's inbox (its cur/ folder). Without --execute\n"
      "it only shows what it would do and changes nothing. With --execute it sets flags, copies\n"
      "and moves messages as the mail host would, and records that in the journal. Sounds,\n"
      "notifications, commands and reminders are shown but never carried out.");
  auto options = std::make_shared<ApplyOptions>();
  auto rules = std::make_shared<std::string>();
  auto config = std::make_shared<std::string>();
  apply->add_option("--rules", *rules, "The rules file (default: the user's rules file)")
      ->type_name("FILE");
  apply->add_flag("--execute", options->execute, "Carry the changes out");
  apply
      ->add_option("--config", *config,
                   "The mail host configuration (default: ~/.config/quillsort/mail.toml)")
      ->type_name("FILE");
  apply->add_option("ACCOUNT", options->account, "The account's name in the configuration")
      ->required();
  apply->callback([options, rules, config] {
    // An empty string stands for an option that was not given, so passing an empty --rules or
    // --config also selects the default path.
    options->rulesPath = rules->empty() ? rulesFilePath() : *rules;
    options->configPath = config->empty() ? maildir::defaultConfigPath() : fs::path(*config);
    options->journalPath = journal::defaultJournalPath();
    const int status = applyRules(*options, std::cout, std::cerr);
    // The callback has no return value, so a nonzero status leaves the parser as an exception
    // carrying the exit code.
    if (status != 0) throw CLI::RuntimeError(status);
  });
}
