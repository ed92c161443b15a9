/*
 * Parsing fills the option values, then the command's callback hands them to showMessages, which
 * reads and prints one file at a time. Each readable summary goes through either the plain or the
 * JSON printer, and both take absent texts and empty lists as normal results. Only a summary
 * marked unreadable counts as a failure: whyUnreadable then looks at the path again to word the
 * error, and the loop goes on to the next file.
 */
#include "hosts/message_command.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "hosts/mail/message_summary.h"

namespace {

namespace fs = std::filesystem;

void printText(std::ostream& out, const char* label, const std::optional<std::string>& text) {
  out << "  " << label << ':';
  if (text) {
    out << ' ' << *text << '\n';
  } else {
    out << " (none)\n";
  }
}

// A list field: its label, then one entry per line (an address may hold a comma).
void printList(std::ostream& out, const std::string& label, const std::vector<std::string>& list) {
  out << "  " << label << ':';
  if (list.empty()) {
    out << " (none)\n";
    return;
  }
  out << '\n';
  for (const auto& entry : list) out << "    " << entry << '\n';
}

void printPlain(const std::string& path, const maildir::MessageSummary& summary,
                const std::vector<std::string>& headerNames, std::ostream& out) {
  out << path << '\n';
  printText(out, "Subject", summary.subject);
  printList(out, "Senders", summary.senders);
  printText(out, "Sender name", summary.senderName);
  printList(out, "To", summary.to);
  printList(out, "Cc", summary.cc);
  printText(out, "Message-ID", summary.messageID);
  for (const auto& name : headerNames) printList(out, "Header " + name, summary.valuesOf(name));
}

// Keeps the key in the object when the text is absent: no subject gives null, while a subject that
// is present but empty gives "".
nlohmann::json optionalText(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void printJSON(const std::string& path, const maildir::MessageSummary& summary,
               const std::vector<std::string>& headerNames, std::ostream& out) {
  nlohmann::json object = {
      {"file", path},
      {"subject", optionalText(summary.subject)},
      {"senders", summary.senders},
      {"senderName", optionalText(summary.senderName)},
      {"to", summary.to},
      {"cc", summary.cc},
      {"messageID", optionalText(summary.messageID)},
  };
  if (!headerNames.empty()) {
    auto headers = nlohmann::json::object();
    // Keys keep the spelling from the command line, so X-Label given twice makes one member, while
    // X-Label and x-label make two.
    for (const auto& name : headerNames) headers[name] = summary.valuesOf(name);
    object["headers"] = std::move(headers);
  }
  // The summary's texts are UTF-8, but a file name or a header name given on the command line
  // may not be: such bytes become U+FFFD instead of ending the program.
  out << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

std::string whyUnreadable(const std::string& path) {
  std::error_code error;
  // The error_code overload reports failure without throwing. Links are followed, so a link to a
  // folder counts as a folder and a dangling link as a missing file.
  const auto status = fs::status(path, error);
  switch (status.type()) {
    case fs::file_type::not_found:
      return "no such file";
    case fs::file_type::directory:
      return "is a folder, not a message file";
    case fs::file_type::regular:
      return "cannot be read";
    case fs::file_type::none:
    case fs::file_type::unknown:
      // The system's reason is added only when there is one, as in "cannot be read: Permission
      // denied" for a file inside a folder that may not be searched.
      return error ? "cannot be read: " + error.message() : "cannot be read";
    default:
      return "is not a regular file";
  }
}

int showMessages(const std::vector<std::string>& paths, const std::vector<std::string>& headerNames,
                 bool json, std::ostream& out, std::ostream& err) {
  int status = 0;
  bool first = true;
  for (const auto& path : paths) {
    const auto summary = maildir::readMessageSummary(path);
    if (!summary.readable) {
      err << "quillsort: " << path << ": " << whyUnreadable(path) << '\n';
      status = 1;
      continue;
    }
    if (json) {
      printJSON(path, summary, headerNames, out);
    } else {
      // The blank line separates shown files only. An unreadable file leaves `first` set, so a bad
      // file followed by a good one still starts the output without a blank line.
      if (!first) out << '\n';
      printPlain(path, summary, headerNames, out);
    }
    first = false;
  }
  out.flush();
  return status;
}

void addMessageCommand(CLI::App& app) {
  auto* message = app.add_subcommand("message", "Show what the rule conditions read from messages");
  message->footer(
      "For each FILE: the subject, the senders, the To and Cc entries, the sender's display name,\n"
      "the message ID and the values of each header named with --header. Absent fields show as\n"
      "(none), or null in JSON. A file that cannot be read is reported on stderr, the other files\n"
      "are still shown, and the exit status is 1.");
  // CLI11 keeps references to these values and writes them during parsing, after this function has
  // returned. The callback's captured pointers keep them alive until then, so it must hold all
  // three.
  auto json = std::make_shared<bool>(false);
  auto headers = std::make_shared<std::vector<std::string>>();
  auto files = std::make_shared<std::vector<std::string>>();
  message->add_flag("--json", *json, "Print one JSON object per file, one per line");
  message
      ->add_option("--header", *headers,
                   "Also show the values of the header NAME (any case); may be repeated")
      ->type_name("NAME")
      ->allow_extra_args(false);  // One name each time, so the files are not taken as names.
  message->add_option("FILE", *files, "The message files")->required();
  message->callback([json, headers, files] {
    const int status = showMessages(*files, *headers, *json, std::cout, std::cerr);
    // The callback returns nothing, so a failure status can leave only as an exception; by now
    // every readable file has been printed.
    if (status != 0) throw CLI::RuntimeError(status);
  });
}
