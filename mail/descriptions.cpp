/*
 * Builds each text by overload, with the composite forms calling the simpler ones. A rule set's
 * text asks the rule overload for its entries, and a message list's goes through the header's
 * shared-pointer template, so a gap in either prints as "(null)" instead of being dereferenced.
 */
#include "mail/descriptions.h"

#include <fmt/format.h>

#include "model/action.h"
#include "model/rule.h"
#include "model/rule_set.h"
#include "platform/log.h"

namespace {

constexpr std::string_view kNull = "(null)";

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

std::string describe(const mailhost::Described* object) {
  return object ? object->description() : std::string(kNull);
}

std::string describe(const Quillsort* ruleSet) {
  if (!ruleSet) return std::string(kNull);
  std::string names;
  // A rule set without a list prints like one with an empty list, as "rules = ()".
  if (const auto& rules = ruleSet->rules()) {
    for (const auto& rule : *rules) {
      // Testing for emptiness is enough to place the separator, because even a rule named "" adds
      // its two quotes.
      if (!names.empty()) names += ", ";
      names += rule ? describe(*rule) : std::string(kNull);
    }
  }
  // Doubled braces print as single ones, and {:d} turns the bool into 1 or 0.
  return fmt::format("{{enabled = {:d}; rules = ({})}}", ruleSet->enabled(), names);
}

std::string describe(const QuillsortRule& rule) { return quoted(rule.name()); }

std::string describe(const QuillsortAction& action) { return quoted(action.action()); }

std::string describe(const mailhost::FlagDictionary& flags) {
  std::string entries;
  for (const auto& [name, value] : flags) {
    if (!entries.empty()) entries += "; ";
    entries += fmt::format("{} = {:d}", name, value);
  }
  return "{" + entries + "}";
}

std::string describe(const mailhost::MessageList& messages) {
  std::string entries;
  for (const auto& message : messages) {
    if (!entries.empty()) entries += ", ";
    entries += describe(message);
  }
  return "(" + entries + ")";
}

void logFailure(std::string_view what, const platform::Exception& failure) {
  platform::logf("Quillsort: {}: {}: {}", what, failure.name(), failure.reason());
}
