// Bytes as a message file: read from disk as the Maildir library reads it, then every field the
// rule conditions read, the sender and recipient address extraction, and a rule of each text
// kind and comparator evaluated against it. Beyond not crashing, it checks what the summary
// promises: texts are valid UTF-8, the bounds hold, and the header block is a prefix of the file
// that stops before the first empty line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "hosts/mail/message_summary.h"
#include "mail/conditions.h"
#include "mail/host/mail_library.h"
#include "model/condition.h"
#include "model/kinds.h"
#include "model/rule.h"
#include "platform/exception.h"

#include "fuzz/checks.h"

namespace {

namespace fs = std::filesystem;
using maildir::MessageSummary;

// The message as the Maildir library answers for it: its fields straight from the summary.
class SummaryMessage final : public mailhost::Message, public mailhost::MessageHeaders {
 public:
  explicit SummaryMessage(const MessageSummary& summary) : m_summary(summary) {}

  [[nodiscard]] std::string description() const override { return "<message>"; }
  [[nodiscard]] std::shared_ptr<mailhost::MailboxUid> mailbox() const override { return nullptr; }
  [[nodiscard]] std::shared_ptr<mailhost::MailAccount> account() const override { return nullptr; }
  [[nodiscard]] std::optional<std::string> subject() const override { return m_summary.subject; }
  [[nodiscard]] std::optional<std::string> senderAddressComment() const override {
    return m_summary.senderName;
  }
  [[nodiscard]] std::optional<std::string> messageID() const override {
    return m_summary.messageID;
  }
  [[nodiscard]] bool answersSenders() const override { return true; }
  [[nodiscard]] std::vector<std::string> senders() const override { return m_summary.senders; }
  [[nodiscard]] std::optional<std::string> sender() const override {
    if (m_summary.senders.empty()) return std::nullopt;
    return m_summary.senders.front();
  }
  [[nodiscard]] mailhost::AddressField to() const override { return m_summary.to; }
  [[nodiscard]] mailhost::AddressField cc() const override { return m_summary.cc; }
  [[nodiscard]] std::shared_ptr<const mailhost::MessageHeaders> headers() const override {
    // Borrowed: the message outlives every evaluation that asks.
    return {std::shared_ptr<const mailhost::MessageHeaders>{}, this};
  }
  [[nodiscard]] std::uint32_t messageFlags() const override { return 0; }
  [[nodiscard]] std::uint32_t libraryID() const override { return 1; }
  [[nodiscard]] bool isEqual(const mailhost::Message& other) const override {
    return &other == this;
  }
  [[nodiscard]] std::size_t hash() const override { return 1; }

  [[nodiscard]] std::optional<std::vector<std::string>> headersForKey(
      std::string_view key) const override {
    auto values = m_summary.valuesOf(key);
    if (values.empty()) return std::nullopt;
    return values;
  }

 private:
  const MessageSummary& m_summary;
};

// One rule per text condition kind and comparator, made once: making a condition reads the
// clock through a date formatter, which would cost more than the rest of an input.
const std::vector<std::shared_ptr<QuillsortRule>>& textRules() {
  static const auto rules = [] {
    std::vector<std::shared_ptr<QuillsortRule>> made;
    for (const auto kind : {stored::condition_kind::kSender, stored::condition_kind::kRecipient,
                            stored::condition_kind::kSubject, stored::condition_kind::kHeader}) {
      for (const auto comparator : stored::comparator::kTextComparators) {
        auto condition = std::make_shared<QuillsortCondition>();
        condition->setCondition(std::string(kind));
        condition->setStringComparator(std::string(comparator));
        auto rule = std::make_shared<QuillsortRule>();
        rule->conditions()->push_back(std::move(condition));
        made.push_back(std::move(rule));
      }
    }
    return made;
  }();
  return rules;
}

// Points every rule at the message: half its subject as the compared value and its last header
// as the header, so both outcomes of each comparison are reached.
void aimRulesAt(const MessageSummary& summary) {
  const std::string subject = summary.subject.value_or("");
  const std::string value = subject.substr(0, subject.size() / 2);
  const std::string header = summary.headers.empty() ? "X-Missing" : summary.headers.back().first;
  for (const auto& rule : textRules()) {
    QuillsortCondition& condition = *rule->conditions()->front();
    condition.setStringValue(value);
    condition.setHeader(header);
  }
}

void requireValidTexts(const std::vector<std::string>& texts, const char* what) {
  for (const auto& text : texts) fuzz::require(fuzz::isValidUtf8(text), what);
}

void checkSummary(const MessageSummary& summary) {
  fuzz::require(summary.readable, "a written file is unreadable");
  fuzz::require(!summary.subject || fuzz::isValidUtf8(*summary.subject), "subject not UTF-8");
  fuzz::require(!summary.messageID || fuzz::isValidUtf8(*summary.messageID), "ID not UTF-8");
  fuzz::require(!summary.senderName || fuzz::isValidUtf8(*summary.senderName), "name not UTF-8");
  requireValidTexts(summary.senders, "a sender is not UTF-8");
  requireValidTexts(summary.to, "a To entry is not UTF-8");
  requireValidTexts(summary.cc, "a Cc entry is not UTF-8");
  for (const auto& [name, value] : summary.headers) {
    fuzz::require(fuzz::isValidUtf8(name) && fuzz::isValidUtf8(value), "a header is not UTF-8");
  }
  fuzz::require(summary.headers.size() <= maildir::kMaxHeaders, "too many headers kept");
  fuzz::require(summary.senders.size() <= maildir::kMaxAddresses, "too many senders kept");
  fuzz::require(summary.to.size() <= maildir::kMaxAddresses, "too many To entries kept");
  fuzz::require(summary.cc.size() <= maildir::kMaxAddresses, "too many Cc entries kept");
  fuzz::require(summary.senderName.has_value() == !summary.senders.empty(),
                "a sender name without a sender, or a sender without a name");
}

// One file per process, rewritten for each input, removed at exit.
const fs::path& messageFile() {
  static const struct File {
    fs::path path;
    File() {
      std::error_code error;
      fs::path folder =
          fs::exists("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
      path = folder / ("quillsort-fuzz-message-" + std::to_string(::getpid()) + ".eml");
    }
    ~File() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::require(compileEmailAddressRegex(), "the address pattern does not compile");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path& path = messageFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fuzz::require(static_cast<bool>(out), "the message file cannot be written");
  }

  const auto block = maildir::readHeaderBlock(path);
  fuzz::require(block.has_value(), "a written file has no header block");
  fuzz::require(bytes.starts_with(*block), "the header block is not the start of the file");
  fuzz::require(block->size() <= maildir::kMaxHeaderBytes, "the header block is too long");
  fuzz::require(!block->starts_with("\n") && !block->starts_with("\r\n") &&
                    block->find("\n\n") == std::string::npos &&
                    block->find("\n\r\n") == std::string::npos,
                "the header block runs past an empty line");

  const MessageSummary summary = maildir::readMessageSummary(path);
  checkSummary(summary);

  const SummaryMessage message(summary);
  // Without a sender there is no display text either, and the sender list cannot be had.
  if (!summary.senders.empty()) {
    auto senders = sendersOfMessage(message);
    const std::size_t senderCount = senders.size();
    addEmailAddresses(senders);
    fuzz::require(senders.size() <= 2 * senderCount, "more addresses than senders");
  }
  auto recipients = recipientsOfMessage(message);
  const std::size_t recipientCount = recipients.size();
  addEmailAddresses(recipients);
  fuzz::require(recipients.size() <= 2 * recipientCount, "more addresses than recipients");

  aimRulesAt(summary);
  for (const auto& rule : textRules()) {
    try {
      (void)ruleMatchesMessage(*rule, message, /*forDisplay=*/true);
    } catch (const platform::Exception&) {
      // A field the condition needs is missing (no subject, no sender): the rule fails for this
      // message, as the driver logs it.
    }
  }
  return 0;
}
