// Bytes as a rules file: parsed as a property list, read into a rule set, written back as a
// dictionary and shown as labels, with no mail library installed (as in the command-line tools).
// Beyond not crashing, it checks that a rule set's dictionary reads back to itself and that what
// the settings side would write can be read again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/rule_set.h"
#include "platform/property_list.h"

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = platform::parsePlist(bytes);
  const platform::PlistDictionary* root = value ? value->asDictionary() : nullptr;
  const auto rules = Quillsort::withDictionary(root);
  fuzz::require(rules && rules->rules(), "a rule set without a rule list");
  if (!root)
    fuzz::require(!rules->enabled() && rules->rules()->empty(), "no dictionary, yet rules");

  const auto dictionary = rules->dictionary();
  fuzz::require(dictionary.has_value(), "a rule set without a dictionary");
  const auto again = Quillsort::withDictionary(&*dictionary);
  fuzz::require(again->dictionary() == dictionary, "a rule set's dictionary does not read back");

  for (const auto& rule : *rules->rules()) {
    (void)rule->label();
    for (const auto& condition : *rule->conditions()) (void)condition->label();
    for (const auto& action : *rule->actions()) (void)action->label();
  }

  for (const auto format : {platform::PlistFormat::Binary, platform::PlistFormat::Xml}) {
    const auto written = platform::parsePlist(platform::serializePlist(*dictionary, format));
    fuzz::require(written && written->asDictionary(), "a written rules file does not read");
    const auto reread = Quillsort::withDictionary(written->asDictionary());
    fuzz::require(reread->rules()->size() == rules->rules()->size(),
                  "a written rules file lost rules");
  }
  return 0;
}
