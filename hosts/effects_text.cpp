/*
 * Turns the merged results of matching rules into readable lines on a stream and carries none of
 * them out. printEffects() walks the kinds of effect in a fixed order and sends each through one
 * local helper that indents, writes and counts; two private helpers render flag sets and message
 * lists. quotedText() stands apart and makes a single string visible for display.
 */
#include "hosts/effects_text.h"

#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "mail/rule_results.h"

namespace {

std::string flagsText(const mailhost::FlagDictionary& flags) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : flags) parts.push_back(name + (value ? " on" : " off"));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// A null message is shown as "?" and keeps its place, so the list still has one item per message.
std::string messagesText(const mailhost::MessageList& messages) {
  std::vector<std::string> parts;
  for (const auto& message : messages) parts.push_back(message ? message->description() : "?");
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20.
    // The cast keeps such bytes out of the escape branch, so they pass through as they are.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // Two hex digits, padded with zero: a tab becomes \x09.
      result += fmt::format("\\x{:02x}", byte);
    } else {
      result += c;
    }
  }
  return result + '"';
}

std::size_t printEffects(const QuillsortRuleResults& effects, std::string_view indent,
                         std::ostream& out) {
  std::size_t lines = 0;
  // Effect lines go through here, so the count returned matches what was written.
  const auto line = [&](const std::string& text) {
    out << indent << text << '\n';
    ++lines;
  };
  for (const auto& [flags, messages] : effects.flagsForMessages()) {
    line(fmt::format("set flags {}: {}", flagsText(flags), messagesText(messages)));
  }
  for (const auto& [destination, messages] : effects.copiesForMessages()) {
    line(fmt::format("copy to {}: {}", destination.folder, messagesText(messages)));
  }
  for (const auto& [destination, messages] : effects.movesForMessages()) {
    line(fmt::format("move to {}: {}", destination.folder, messagesText(messages)));
  }
  if (effects.sound()) line("play sound " + *effects.sound());
  if (effects.colour()) line("highlight " + *effects.colour());
  if (effects.vibrate()) line("vibrate");
  for (const auto& alert : effects.alerts()) {
    // The single message is wrapped in a list so that a null one prints as "?" here too.
    line(fmt::format("notify{}{}: {}", alert.displaySender ? " with sender" : "",
                     alert.displaySubject ? " with subject" : "", messagesText({alert.message})));
  }
  for (const auto& command : effects.cmds()) {
    line(fmt::format("run command {}: {}", command.cmd, messagesText({command.message})));
  }
  for (const auto& [key, results] : effects.repeats()) {
    for (const auto& result : results) {
      line(fmt::format("repeat every {} s: {}", result->repeatSeconds(),
                       messagesText({key.message})));
    }
  }
  if (effects.soundSuppressionVotes() > 0) {
    line(fmt::format("votes to suppress the new-mail sound: {}", effects.soundSuppressionVotes()));
  }
  // Written straight to the stream, not through the helper, so "none" is not counted and the
  // result stays 0.
  if (lines == 0) out << indent << "none\n";
  return lines;
}
