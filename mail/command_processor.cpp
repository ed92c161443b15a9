#include "mail/command_processor.h"

#include <cerrno>
#include <exception>
#include <optional>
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

}  // namespace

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
  // The new thread holds the only reference to the task from here on.
  platform::performOnNewThread([task = std::move(task)] { launchTask(task); });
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
