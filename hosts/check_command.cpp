/*
 * Reads the rules once, turns each message file into a message of an in-memory library, asks
 * explainMessage how the rules fare on it, and prints the answer as indented text. checkMessages
 * drives the loop over the files; printExplanation writes the report for one message and hands
 * each condition trace to printCondition. The library is installed before the first message is
 * explained and stays so until the call ends. A file that cannot be read costs only its own report
 * and turns the exit status to 1.
 */
#include "hosts/check_command.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "hosts/check_library.h"
#include "hosts/effects_text.h"
#include "hosts/message_command.h"
#include "mail/explanation.h"
#include "model/condition.h"
#include "model/rule.h"
#include "model/rule_set.h"
#include "model/rules_file.h"

namespace {

namespace fs = std::filesystem;

const char* outcomeText(ConditionTrace::Outcome outcome) {
  switch (outcome) {
    case ConditionTrace::Outcome::Held:
      return "holds";
    case ConditionTrace::Outcome::DidNotHold:
      return "does not hold";
    case ConditionTrace::Outcome::Skipped:
      return "skipped";
  }
  // Reached only for a value outside the cases above. Having no default case lets the compiler
  // warn when an enumerator is added.
  return "?";
}

// Quotes each value by itself, so a comma inside a value cannot be taken for the separator.
std::string quotedList(const std::vector<std::string>& values) {
  std::vector<std::string> parts;
  parts.reserve(values.size());
  for (const auto& value : values) parts.push_back(quotedText(value));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The label and outcome are always printed; each further line appears only when the trace carries
// that piece. A trace without a condition object gets a fixed label instead of a null dereference.
void printCondition(const ConditionTrace& trace, std::ostream& out) {
  const auto label = trace.condition ? trace.condition->label() : std::string("(condition)");
  out << "    " << label << ": " << outcomeText(trace.outcome) << '\n';
  if (trace.now) out << "      now: " << *trace.now << '\n';
  // A day condition's message side is today's name, already shown as now.
  const bool onlyNow = trace.now && trace.messageValues == std::vector<std::string>{*trace.now};
  // With now "Monday" and the message values {"Monday"} this line is left out; a second value, or
  // a different one, brings it back.
  if (!trace.messageValues.empty() && !onlyNow) {
    out << "      message: " << quotedList(trace.messageValues) << '\n';
  }
  if (trace.conditionText) {
    out << "      compared with: " << quotedText(*trace.conditionText);
    if (!trace.comparator.empty()) out << " (" << trace.comparator << ")";
    out << '\n';
  }
  if (trace.decidingValue) out << "      matched by: " << quotedText(*trace.decidingValue) << '\n';
  if (!trace.note.empty()) out << "      why: " << trace.note << '\n';
}

// The fallback has no quotes, which tells a nameless rule from one really called "(no name)".
std::string ruleName(const QuillsortRule& rule) {
  const auto label = rule.label();
  return label.empty() ? "(no name)" : quotedText(label);
}

void printExplanation(const std::string& path, const QuillsortMessageExplanation& explanation,
                      std::ostream& out) {
  out << path << '\n';
  // Being off does not end the report: the rules and effects in the explanation are still printed,
  // as what would happen.
  if (!explanation.rulesEnabled) {
    out << "  The rules are off: the mail host would do nothing. Were they on:\n";
  }
  if (explanation.rules.empty()) out << "  No enabled rules.\n";
  std::vector<std::string> matched;
  for (const auto& entry : explanation.rules) {
    out << "  Rule " << ruleName(*entry.rule) << " (" << entry.rule->match() << "): ";
    // Each case finishes the line begun above, and the line break follows the switch. Only a match
    // is remembered for the summary below.
    switch (entry.outcome) {
      case QuillsortRuleExplanation::Outcome::Matched:
        out << "matches" << (entry.stopsProcessing ? ", and stops the later rules" : "");
        matched.push_back(ruleName(*entry.rule));
        break;
      case QuillsortRuleExplanation::Outcome::DidNotMatch:
        out << "does not match";
        break;
      case QuillsortRuleExplanation::Outcome::Failed:
        out << "fails, and is skipped: " << entry.failure;
        break;
    }
    out << '\n';
    if (entry.rule->conditions()->empty()) out << "    (no conditions: always matches)\n";
    for (const auto& trace : entry.conditions) printCondition(trace, out);
  }
  if (explanation.rulesNotLookedAt > 0) {
    out << "  Not looked at after the stop: " << explanation.rulesNotLookedAt << " rule"
        << (explanation.rulesNotLookedAt == 1 ? "" : "s") << '\n';
  }
  // fmt::join gives a view that shares no type with the literal; formatting it makes a
  // std::string, so both arms of the choice agree.
  out << "  Matched: " << (matched.empty() ? "none" : fmt::format("{}", fmt::join(matched, ", ")))
      << '\n';
  out << "  Effects:\n";
  (void)printEffects(*explanation.effects, "    ", out);
}

}  // namespace

int checkMessages(const std::string& rulesPath, const std::vector<std::string>& paths,
                  std::ostream& out, std::ostream& err) {
  const auto rules = readRules(rulesPath);
  auto library = std::make_shared<check_host::LooseMessageLibrary>();
  // Lives until the function returns, so it covers every explainMessage call in the loop.
  check_host::InstalledLibrary installed(library);
  out << "Rules: " << rulesPath << (rules->enabled() ? "" : " (off)") << '\n';
  int status = 0;
  for (const auto& path : paths) {
    // A folder is refused before reading, so the reader never opens one.
    std::error_code error;
    // With the error code, a path that cannot be examined gives false instead of throwing, and
    // goes on to the reader. A folder gets a default summary, which counts as unreadable and is
    // reported below.
    auto summary = fs::is_directory(path, error) ? maildir::MessageSummary{}
                                                 : maildir::readMessageSummary(path);
    if (!summary.readable) {
      err << "quillsort: " << path << ": " << whyUnreadable(path) << '\n';
      status = 1;
      continue;
    }
    // Only the file name is passed on, because the library reads the message's flags from it. The
    // summary is moved from and must not be used afterwards.
    const auto message =
        library->addMessage(fs::path(path).filename().string(), std::move(summary));
    out << '\n';
    printExplanation(path, explainMessage(*rules, message), out);
  }
  // The report is written out before the caller can throw for a nonzero status.
  out.flush();
  return status;
}

void addCheckCommand(CLI::App& app) {
  auto* check = app.add_subcommand("check", "Try the rules on message files and say why");
  check->footer(
      "Each MESSAGE file is taken as a message just arrived in the inbox of the account\n"
      "maildir://check. For every enabled rule the conditions looked at are shown with their\n"
      "outcome and the values compared, then the rules that matched and what they would do.\n"
      "Location conditions are skipped. Nothing is carried out and nothing is written.");
  // Parsing happens after this function has returned, so the option values live on the heap; the
  // callback's copies of the pointers keep them alive.
  auto rules = std::make_shared<std::string>();
  auto files = std::make_shared<std::vector<std::string>>();
  check->add_option("--rules", *rules, "The rules file (default: the user's rules file)")
      ->type_name("FILE");
  check->add_option("MESSAGE", *files, "The message files")->required();
  check->callback([rules, files] {
    // An empty text means the default rules file, whether --rules was left out or given as "".
    const int status =
        checkMessages(rules->empty() ? rulesFilePath() : *rules, *files, std::cout, std::cerr);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}
