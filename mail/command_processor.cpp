#include "mail/command_processor.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <sys/wait.h>

#include "platform/exception.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/run_loop.h"

namespace {

std::string orEmpty(std::optional<std::string> text) { return text ? std::move(*text) : ""; }

// The first text of an address field: its first entry when it is a list, the text itself when it
// is a single text; nothing when it holds nothing.
std::optional<std::string> firstOf(mailhost::AddressField field) {
  if (auto* entries = std::get_if<std::vector<std::string>>(&field)) {
    if (entries->empty()) return std::nullopt;
    return std::move(entries->front());
  }
  if (auto* text = std::get_if<std::string>(&field)) return std::move(*text);
  return std::nullopt;
}

std::string firstSender(const mailhost::Message& message) {
  if (message.answersSenders()) {
    auto senders = message.senders();
    return senders.empty() ? "" : std::move(senders.front());
  }
  return orEmpty(message.sender());
}

// The recipient list is the To entries followed by the Cc entries, so the first recipient is the
// first To entry, or the first Cc entry when there is no To entry.
std::string firstRecipient(const mailhost::Message& message) {
  if (auto to = firstOf(message.to())) return std::move(*to);
  return orEmpty(firstOf(message.cc()));
}

std::string accountNameOf(const mailhost::Message& message) {
  const auto account = message.account();
  return account ? orEmpty(account->displayName()) : "";
}

// The processor initWithCmd() makes; its constructor is public so make_shared can reach it.
class ConstructibleCommandProcessor final : public QuillsortCommandProcessor {
 public:
  ConstructibleCommandProcessor() = default;
};

void logLaunchFailure(const std::string& path, const std::string& name, const std::string& reason) {
  platform::logf("Quillsort: Unable to launch command '{}': {}: {}", path, name, reason);
}

// The commands of the whole process, at most concurrentCommandLimit() at once. Each running
// command has a thread of its own that waits for its process; when the process ends, the thread
// takes the oldest waiting command, if any, and otherwise ends. So no thread waits idle, and
// once every command has ended the process has no thread left for them, as before the bound.
// A burst of thousands of messages thus starts its commands in order, a few at a time, instead
// of thousands of threads and processes at once (which would fail to start once the machine
// runs out of either, and slow everything else down until then).
class CommandQueue {
 public:
  static CommandQueue& shared() {
    // Never destroyed: its threads may still be running while the process ends.
    static auto* queue = new CommandQueue;
    return *queue;
  }

  // Starts `task` on a new thread when fewer than the limit run, else queues it. A thread that
  // cannot be made passes its failure to the caller, leaving the task unqueued.
  void add(std::shared_ptr<platform::Process> task) {
    {
      std::lock_guard lock(m_mutex);
      if (m_running >= concurrentCommandLimit()) {
        m_waiting.push_back(std::move(task));
        return;
      }
      ++m_running;
    }
    try {
      platform::performOnNewThread(
          [this, task = std::move(task)]() mutable { runFrom(std::move(task)); });
    } catch (...) {
      std::lock_guard lock(m_mutex);
      --m_running;
      throw;
    }
  }

 private:
  CommandQueue() = default;

  void runFrom(std::shared_ptr<platform::Process> task) {
    for (;;) {
      launchTask(task);
      task.reset();
      std::lock_guard lock(m_mutex);
      if (m_waiting.empty()) {
        --m_running;
        return;
      }
      task = std::move(m_waiting.front());
      m_waiting.pop_front();
    }
  }

  std::mutex m_mutex;
  std::deque<std::shared_ptr<platform::Process>> m_waiting;
  std::size_t m_running = 0;
};

}  // namespace

std::size_t concurrentCommandLimit() {
  static const std::size_t limit =
      std::max<std::size_t>(4, 2 * static_cast<std::size_t>(std::thread::hardware_concurrency()));
  return limit;
}

std::shared_ptr<QuillsortCommandProcessor> QuillsortCommandProcessor::initWithCmd(
    const std::string& cmd, const mailhost::MessagePtr& message) {
  auto processor = std::make_shared<ConstructibleCommandProcessor>();
  processor->setCmd(cmd);
  if (!message) return processor;
  processor->setSubject(orEmpty(message->subject()));
  processor->setSenderName(orEmpty(message->senderAddressComment()));
  processor->setSenderAddress(firstSender(*message));
  processor->setRecipientAddress(firstRecipient(*message));
  processor->setAccountName(accountNameOf(*message));
  processor->setMessageID(orEmpty(message->messageID()));
  return processor;
}

void QuillsortCommandProcessor::run() {
  auto task = platform::Process::create();
  {
    std::lock_guard prepared(task->lock());
    task->setLaunchPath(platform::resolvePath(m_cmd));
    task->setArguments(
        {m_subject, m_senderName, m_senderAddress, m_recipientAddress, m_accountName, m_messageID});
  }
  // The queue holds the only reference to the task from here on.
  CommandQueue::shared().add(std::move(task));
}

void launchTask(const std::shared_ptr<platform::Process>& task) {
  std::lock_guard launching(task->lock());
  const std::string& path = task->launchPath();
  // A relative path would name a different program depending on where the mail application was
  // started; the rules hold full paths, so anything else is refused like a missing file.
  if (path.empty() || path.front() != '/') {
    logLaunchFailure(path, "NSInvalidArgumentException", "launch path is not a full path");
    return;
  }
  try {
    task->launch();
    const pid_t child = task->processIdentifier();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  } catch (const platform::Exception& failure) {
    logLaunchFailure(path, failure.name(), failure.reason());
  } catch (const std::exception& failure) {
    // This thread is the command's own: a failure escaping it would end the mail application.
    logLaunchFailure(path, "std::exception", failure.what());
  }
}
