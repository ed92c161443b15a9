/*
 * Implements the `rules` subcommands: a callback picks the path, showRules checks and reads the
 * file, and printRules writes the rules it holds. The checks run from cheap to costly, so a
 * missing file, a folder, unreadable content and a wrong root each get their own answer before
 * Quillsort is built from the dictionary. Rules and the missing-file note go to `out`, complaints
 * to `err`, and the callback turns a nonzero status into CLI::RuntimeError.
 */
#include "hosts/rules_command.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <system_error>

#include "model/rule_set.h"
#include "model/rules_file.h"
#include "platform/property_list.h"

namespace {

const char* onOff(bool on) { return on ? "on" : "off"; }

// What a root that is not a dictionary holds, for the error message.
const char* typeName(platform::PlistValue::Type type) {
  using Type = platform::PlistValue::Type;
  switch (type) {
    case Type::Dictionary:
      return "a dictionary";
    case Type::Array:
      return "an array";
    case Type::String:
      return "a string";
    case Type::Boolean:
      return "a boolean";
    case Type::Integer:
      return "an integer";
    case Type::Real:
      return "a real number";
    case Type::Date:
      return "a date";
    case Type::Data:
      return "data";
  }
  // Reached only when `type` is none of the listed enumerators. The switch has no default label,
  // so a compiler can still warn about an enumerator without a case.
  return "something else";
}

void printRules(const Quillsort& rules, std::ostream& out) {
  out << "Rules: " << onOff(rules.enabled()) << '\n';
  if (rules.rules()->empty()) {
    out << "No rules.\n";
    return;
  }
  // Numbers follow list order from 1 and count switched-off rules too, so turning a rule off does
  // not renumber the others.
  int number = 0;
  for (const auto& rule : *rules.rules()) {
    const auto label = rule->label();
    out << "Rule " << ++number << " [" << onOff(rule->enabled()) << "] "
        << (label.empty() ? "(no name)" : label) << '\n';
    out << "  Match: " << rule->match() << '\n';
    out << "  Conditions:" << (rule->conditions()->empty() ? " none" : "") << '\n';
    for (const auto& condition : *rule->conditions()) out << "    " << condition->label() << '\n';
    out << "  Actions:" << (rule->actions()->empty() ? " none" : "") << '\n';
    for (const auto& action : *rule->actions()) out << "    " << action->label() << '\n';
  }
}

}  // namespace

int showRules(const std::string& path, std::ostream& out, std::ostream& err) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // With the error_code overload a missing file comes back as a file type instead of an exception;
  // other lookup failures go on to the read below.
  if (status.type() == std::filesystem::file_type::not_found) {
    out << "no rules file at " << path << " (the rules are off)\n";
    return 0;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    err << "quillsort: " << path << " is a folder, not a rules file\n";
    return 1;
  }
  const auto value = platform::readPlistFile(path);
  if (!value) {
    err << "quillsort: " << path << " is not a rules file: it cannot be read as a property list\n";
    return 1;
  }
  const auto* dictionary = value->asDictionary();
  if (!dictionary) {
    err << "quillsort: " << path << " is not a rules file: it holds " << typeName(value->type())
        << ", not a dictionary\n";
    return 1;
  }
  printRules(*Quillsort::withDictionary(dictionary), out);
  return 0;
}

void addRulesCommand(CLI::App& app) {
  auto* rules = app.add_subcommand("rules", "Read the rules file");
  rules->require_subcommand(1);

  auto* show = rules->add_subcommand("show", "Print a rules file as a person reads it");
  // Shared because parsing happens after this function returns: CLI11 writes FILE through the
  // reference, and the callback's copy of the pointer keeps the string alive.
  auto file = std::make_shared<std::string>();
  show->add_option("FILE", *file, "The rules file (default: the user's rules file)");
  show->callback([file] {
    const int status = showRules(file->empty() ? rulesFilePath() : *file, std::cout, std::cerr);
    if (status != 0) throw CLI::RuntimeError(status);
  });

  auto* path = rules->add_subcommand("path", "Print where the user's rules file lives");
  path->callback([] { std::cout << rulesFilePath() << '\n'; });
}
