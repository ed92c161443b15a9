#pragma once

// How the terminal tools print what the rules ask for: the merged effects of the matching rules
// (flags, copies, moves, sound, colour, vibration, alerts, commands, reminders, the new-mail
// sound vote), one line per effect, and nothing is carried out. Pure functions; any thread.

#include <iosfwd>
#include <string>
#include <string_view>

class QuillsortRuleResults;

// Writes one line per effect of `effects`, each after `indent`; "none" when there is none.
// Returns how many lines of effects were written (0 for "none").
std::size_t printEffects(const QuillsortRuleResults& effects, std::string_view indent,
                         std::ostream& out);

// `text` in double quotes, with quotes, backslashes and control characters escaped, so that
// empty texts and surrounding blanks show.
[[nodiscard]] std::string quotedText(std::string_view text);
