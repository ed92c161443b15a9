/*
 * Adds a `mail` subcommand whose options fill one shared struct while the command line is parsed;
 * the subcommand's callback then passes that struct to the run function. There the values become
 * host options, SIGINT and SIGTERM are blocked, and the host is created and told to run until
 * stopped or to take one round of mail. A separate thread waits for the signals and reaches the
 * host through an atomic pointer that is set only while the host is in use. The run function
 * returns an exit status, and a nonzero one leaves the callback as an exception.
 */
#include "hosts/mail/mail_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "hosts/mail/mail_host.h"
#include "hosts/mail/maildir_config.h"
#include "hosts/mail/web_view.h"
#include "platform/exception.h"
#include "platform/log.h"

namespace {

struct MailCommandOptions {
  std::string config;
  bool once = false;
  std::string runtimeFolder;
  std::string dataFolder;
  bool silent = false;
  bool noWeb = false;
  std::uint16_t port = 0;
  double settleSeconds = 10;
  std::size_t largestBatch = 500;
  // Read from the watcher's own settings, so the default shown in the help cannot drift from the
  // one the watcher uses.
  long long quietMilliseconds = mail_host::WatcherSettings{}.quietPeriod.count();
};

// Turns SIGINT and SIGTERM into a request to stop the host. The signals are blocked in every
// thread (the host's threads are made later and inherit that), and one thread of its own waits
// for them, so the host stops through its ordinary stop() and never inside a signal handler.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    // Must come before the thread is made, so that the waiting thread inherits the mask too: an
    // unblocked SIGTERM would take its default action and end the process instead of reaching
    // sigwait. The destructor does not restore the mask.
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_thread = std::thread([this] {
      for (;;) {
        int received = 0;
        if (sigwait(&m_signals, &received) != 0) continue;
        // Tested before the log line and the stop, because the destructor wakes this thread with a
        // SIGTERM of its own that is no request from the user.
        if (m_finished) return;
        platform::logf("quillsort mail: stopping on signal {}", received);
        // The loop goes on afterwards, so a second signal calls stop() again rather than killing
        // the process.
        if (mail_host::MailHost* host = m_host.load()) host->stop();
      }
    });
  }
  ~StopOnSignals() {
    // The flag has to be set before the signal is sent. In the other order the thread could wake,
    // still read false and go back to waiting, and join() would never return. If the thread is not
    // yet in sigwait, the blocked signal stays pending for it.
    m_finished = true;
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // The host stays owned by the caller. With null, a received signal is only logged.
  void setHost(mail_host::MailHost* host) { m_host = host; }

 private:
  sigset_t m_signals{};
  std::atomic<bool> m_finished{false};
  std::atomic<mail_host::MailHost*> m_host{nullptr};
  std::thread m_thread;
};

int runMail(const MailCommandOptions& options) {
  // A file named on the command line must be there; only the default one may be missing.
  std::error_code error;
  if (!options.config.empty() && !std::filesystem::exists(options.config, error)) {
    std::cerr << "quillsort mail: no configuration file at " << options.config << '\n';
    return 1;
  }
  mail_host::MailHostOptions hostOptions;
  hostOptions.configPath =
      options.config.empty() ? maildir::defaultConfigPath() : std::filesystem::path(options.config);
  // An empty string counts as not given: the optional stays unset and the host picks its own
  // folder.
  if (!options.runtimeFolder.empty()) hostOptions.runtimeFolder = options.runtimeFolder;
  if (!options.dataFolder.empty()) hostOptions.dataFolder = options.dataFolder;
  hostOptions.silent = options.silent;
  hostOptions.watcher.largestBatch = options.largestBatch;
  hostOptions.watcher.quietPeriod = std::chrono::milliseconds(options.quietMilliseconds);
  // Waiting for a quiet period longer than the longest wait would never happen.
  hostOptions.watcher.longestWait =
      std::max(hostOptions.watcher.longestWait, hostOptions.watcher.quietPeriod);
  // A single round never serves the view, even without --no-web, and the port then has no effect.
  hostOptions.webView = !options.once && !options.noWeb;
  hostOptions.webViewPort = options.port;

  // Made before the host so that the threads started during creation inherit the blocked signals.
  StopOnSignals signals;
  std::unique_ptr<mail_host::MailHost> host;
  try {
    host = mail_host::MailHost::create(hostOptions);
  } catch (const platform::Exception& failure) {
    std::cerr << "quillsort mail: " << failure.reason() << '\n';
    return 1;
  }
  signals.setHost(host.get());
  // The opening URL holds the view's one-time key: it goes to the user's terminal only.
  if (const auto* view = host->webView())
    std::cout << "Mail view: " << view->openingURL() << std::endl;
  platform::logf("quillsort mail: {} inboxes", host->inboxes().size());
  if (options.once) {
    // Fractions of a second count down to the millisecond and the rest is cut off: 0.25 gives 250
    // ms, 0.0004 gives 0.
    const auto settleLimit =
        std::chrono::milliseconds(static_cast<long long>(options.settleSeconds * 1000));
    const auto reported = host->runOnce(settleLimit);
    platform::logf("quillsort mail: {} messages reported", reported);
  } else {
    host->run();
  }
  // The host is declared after `signals` and so destroyed first; a signal that arrives from here
  // on finds null.
  signals.setHost(nullptr);
  return 0;
}

}  // namespace

void addMailCommand(CLI::App& app) {
  // Shared because parsing writes into the struct after this function has returned; the callback's
  // copy of the pointer keeps it alive until then.
  auto options = std::make_shared<MailCommandOptions>();
  CLI::App* mail = app.add_subcommand(
      "mail",
      "Run the mail host: watch the inboxes' new/ folders of the Maildir accounts and run the "
      "rules on each arrival. Stops on SIGINT or SIGTERM.");
  mail->add_option("--config", options->config,
                   "Host configuration (TOML); default: " + maildir::defaultConfigPath().string() +
                       ", or ~/Maildir as the only account when that file is missing");
  mail->add_flag("--once", options->once,
                 "Take what is in the inboxes' new/ now, wait for its effects, then exit");
  mail->add_option("--settle", options->settleSeconds,
                   "With --once: longest wait, in seconds, for the last batch's commands and "
                   "sounds")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  mail->add_option("--batch-size", options->largestBatch, "Most messages in one batch")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}))
      ->capture_default_str();
  mail->add_option("--quiet-period", options->quietMilliseconds,
                   "Milliseconds without a new arrival after which the waiting arrivals are "
                   "taken as one batch; while arrivals keep coming, a batch is taken once it is "
                   "full or its first arrival has waited " +
                       std::to_string(mail_host::WatcherSettings{}.longestWait.count()) +
                       " ms (or the quiet period, when longer)")
      ->check(CLI::Range(0LL, 60000LL))
      ->capture_default_str();
  mail->add_option("--runtime-folder", options->runtimeFolder,
                   "Folder where the rules-changed notification and the message centre meet "
                   "(default: $XDG_RUNTIME_DIR/quillsort)");
  mail->add_option("--data-folder", options->dataFolder,
                   "Folder that stands for /usr/share/quillsort/ (sounds/, commands/)");
  mail->add_flag("--silent", options->silent, "Play sounds silently (no sound server)");
  mail->add_flag("--no-web", options->noWeb, "Do not serve the web mail view");
  mail->add_option("--port", options->port,
                   "Port of 127.0.0.1 for the web mail view (default: any free one)");
  mail->callback([options] {
    const int status = runMail(*options);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}
