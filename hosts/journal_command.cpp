/*
 * Prints the activity journal for a person to read and hooks that up as the `journal` subcommand.
 * The command's callback settles the path, showJournal fetches the stored lines, and readableEntry
 * turns each JSON line into text on its own, so one damaged line does not stop the rest.
 */
#include "hosts/journal_command.h"

#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "hosts/effects_text.h"
#include "hosts/journal.h"

namespace {

constexpr std::size_t kDefaultCount = 20;

// A missing key and a value that is not a string both give empty text, which readableEntry takes
// as a part to leave out.
std::string textAt(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// "2026-12-16T12:00:03.120Z" as "2026-12-16 12:00:03Z".
std::string readableTime(std::string time) {
  // The length test comes first so that index 10 and both substr ranges exist. Characters 0-9 are
  // the date and 11-18 the time; any fraction is dropped. Other text passes through unchanged.
  if (time.size() >= 19 && time[10] == 'T')
    return time.substr(0, 10) + ' ' + time.substr(11, 8) + 'Z';
  return time;
}

std::string readableEntry(const std::string& line) {
  // With false as the last argument, bad JSON gives a discarded value instead of an exception, and
  // is_object() then turns it down.
  const auto entry = nlohmann::json::parse(line, nullptr, false);
  if (!entry.is_object() || textAt(entry, "event").empty()) return "(unreadable entry)";
  std::string text = readableTime(textAt(entry, "time")) + "  " + textAt(entry, "event");
  if (const auto rule = textAt(entry, "rule"); !rule.empty()) text += "  " + quotedText(rule);
  if (const auto detail = textAt(entry, "detail"); !detail.empty()) text += "  " + detail;
  if (const auto message = entry.find("message"); message != entry.end() && message->is_object()) {
    text += "  " + textAt(*message, "description");
    if (const auto sender = textAt(*message, "sender"); !sender.empty()) text += " from " + sender;
    if (const auto mailbox = textAt(*message, "mailbox"); !mailbox.empty()) {
      text += " in " + mailbox;
    }
  }
  if (const auto failure = textAt(entry, "failure"); !failure.empty()) {
    text += "  FAILED: " + failure;
  }
  return text;
}

}  // namespace

int showJournal(const std::filesystem::path& path, std::size_t count, std::ostream& out) {
  if (journal::journalFiles(path).empty()) {
    out << "no journal at " << path.string() << " yet\n";
    return 0;
  }
  for (const auto& line : journal::recentJournalLines(path, count)) {
    out << readableEntry(line) << '\n';
  }
  out.flush();
  return 0;
}

void addJournalCommand(CLI::App& app) {
  auto* command = app.add_subcommand("journal", "Show what the rules did recently");
  command->footer(
      "Each line: when, what happened, the rule or the effect's detail, and the message.\n"
      "The journal is written by `quillsort mail` and `quillsort apply --execute`.");
  // CLI11 fills these through references when it parses, after this function has returned; the
  // callback's copies of the pointers keep them alive until then.
  auto count = std::make_shared<std::size_t>(kDefaultCount);
  auto file = std::make_shared<std::string>();
  command->add_option("-n", *count, "How many recent entries to show; 0 for all")
      ->type_name("N")
      ->capture_default_str();
  command->add_option("--file", *file, "The journal file (default: the user's journal)")
      ->type_name("FILE");
  command->callback([count, file] {
    const auto path = file->empty() ? journal::defaultJournalPath() : std::filesystem::path(*file);
    (void)showJournal(path, *count, std::cout);
  });
}
