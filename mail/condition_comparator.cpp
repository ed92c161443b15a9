/*
 * Resolves a condition's comparator text to a function in two steps: build the selector string,
 * then look it up in a fixed table. The selector also serves callers as error text when the lookup
 * gives null.
 */
#include "mail/condition_comparator.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

std::string QuillsortConditionComparator::selectorForComparator(std::string_view comparator) {
  constexpr std::string_view kPrefix = "compare_";
  constexpr std::string_view kSuffix = ":withObject:";
  std::string selector;
  selector.reserve(kPrefix.size() + comparator.size() + kSuffix.size());
  selector.append(kPrefix).append(comparator).append(kSuffix);
  // Letter case stays as given: "Day_does not equal" yields
  // "compare_Day_does_not_equal:withObject:".
  std::replace(selector.begin(), selector.end(), ' ', '_');
  return selector;
}

QuillsortConditionComparator::Comparison QuillsortConditionComparator::comparisonNamed(
    std::string_view selector) {
  using C = QuillsortConditionComparator;
  // Built once, on the first call; std::less<> lets find take a string_view without a temporary
  // string. An entry added here also needs one in anyValueHoldsFor, because plannedTextTest checks
  // only `compare` before calling the loop.
  static const std::map<std::string, Comparison, std::less<>> table = {
      {"compare_equals:withObject:", &C::compare_equals},
      {"compare_does_not_equal:withObject:", &C::compare_does_not_equal},
      {"compare_contains:withObject:", &C::compare_contains},
      {"compare_does_not_contain:withObject:", &C::compare_does_not_contain},
      {"compare_begins_with:withObject:", &C::compare_begins_with},
      {"compare_does_not_begin_with:withObject:", &C::compare_does_not_begin_with},
      {"compare_ends_with:withObject:", &C::compare_ends_with},
      {"compare_does_not_end_with:withObject:", &C::compare_does_not_end_with},
      {"compare_Day_equals:withObject:", &C::compare_Day_equals},
      {"compare_Day_does_not_equal:withObject:", &C::compare_Day_does_not_equal},
  };
  const auto found = table.find(selector);
  return found == table.end() ? nullptr : found->second;
}
