#pragma once

// Runs one rule command for one message. The processor reads the message's six fields when it is
// made and keeps only those texts; each run() starts the command afresh with them as its six
// arguments, directly (no shell), on a background thread that waits for the process to end. How
// the command ends is never looked at, and its output is not read.
//
// At most concurrentCommandLimit() commands of the process run at once; further runs wait in
// the order they were made and start as running ones end, so a burst of messages cannot exhaust
// the machine's threads or processes, and every command still runs. A command that never ends
// keeps its place among the running ones for good. Commands still waiting when the process ends
// are not started.
//
// The command path is a stored path (platform/paths.h) and runs whatever full path the rule
// holds; the message's fields are passed only as argument texts, so nothing from a message can
// change which program runs, and an argument starting with "-" reaches the command as it is.
//
// Made and run on the batch thread or the main thread (reminders run it again at each
// repetition, also while earlier runs still go on); the background thread holds its own copy of
// what it needs. The setters are for one thread at a time, before the processor is shared.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "mail/host/mail_library.h"
#include "platform/process.h"

class QuillsortCommandProcessor {
 public:
  // Reads the fields of `message` for `cmd` (a stored command path). A value the message lacks
  // (no subject, no sender display text, an empty sender or recipient list, no account or account
  // name, no message ID) is kept as the empty text, so later arguments keep their positions.
  // Failures raised by the message's operations pass to the caller.
  [[nodiscard]] static std::shared_ptr<QuillsortCommandProcessor> initWithCmd(
      const std::string& cmd, const mailhost::MessagePtr& message);

  virtual ~QuillsortCommandProcessor() = default;
  QuillsortCommandProcessor(const QuillsortCommandProcessor&) = delete;
  QuillsortCommandProcessor& operator=(const QuillsortCommandProcessor&) = delete;

  // Prepares one process (the resolved command path; the arguments subject, senderName,
  // senderAddress, recipientAddress, accountName, messageID, in that order) and hands it to
  // launchTask() on a new background thread, or queues it while the limit of commands run.
  // Returns at once. A failure while preparing, or while making the thread, passes to the
  // caller.
  virtual void run();

  [[nodiscard]] const std::string& cmd() const { return m_cmd; }
  void setCmd(std::string value) { m_cmd = std::move(value); }
  [[nodiscard]] const std::string& subject() const { return m_subject; }
  void setSubject(std::string value) { m_subject = std::move(value); }
  // The sender's display name.
  [[nodiscard]] const std::string& senderName() const { return m_senderName; }
  void setSenderName(std::string value) { m_senderName = std::move(value); }
  // The first sender entry as the mail library gives it (no address extraction).
  [[nodiscard]] const std::string& senderAddress() const { return m_senderAddress; }
  void setSenderAddress(std::string value) { m_senderAddress = std::move(value); }
  // The first recipient entry (To entries, then Cc entries) as the mail library gives it.
  [[nodiscard]] const std::string& recipientAddress() const { return m_recipientAddress; }
  void setRecipientAddress(std::string value) { m_recipientAddress = std::move(value); }
  // The display name of the message's account.
  [[nodiscard]] const std::string& accountName() const { return m_accountName; }
  void setAccountName(std::string value) { m_accountName = std::move(value); }
  [[nodiscard]] const std::string& messageID() const { return m_messageID; }
  void setMessageID(std::string value) { m_messageID = std::move(value); }

 protected:
  QuillsortCommandProcessor() = default;

 private:
  std::string m_cmd;
  std::string m_subject;
  std::string m_senderName;
  std::string m_senderAddress;
  std::string m_recipientAddress;
  std::string m_accountName;
  std::string m_messageID;
};

// How many commands of the process run at once: twice the number of processors, and at least 4.
[[nodiscard]] std::size_t concurrentCommandLimit();

// Starts `task` and waits for its process to end, holding the task's own lock throughout (so a
// task still being prepared is not started). A task that cannot be started is logged as
// "Quillsort: Unable to launch command '<launch path>': <name>: <reason>"; nothing else is
// reported. Runs on the background thread that run() made; blocks for as long as the command
// runs. (This is the results' class operation that launches commands, kept beside the runner;
// run() calls it on one of the runner's threads.)
void launchTask(const std::shared_ptr<platform::Process>& task);
