#pragma once

// The comparisons of text conditions. Each stored comparator text names an operation of
// QuillsortConditionComparator ("does not contain" names compare_does_not_contain:withObject:),
// found in a table keyed by that exact selector text. Every comparison takes the message-side
// value and the condition-side text, both already lower-cased, and compares code units; nothing
// depends on the locale. Pure functions; any thread.

#include <string>
#include <string_view>

class QuillsortConditionComparator final {
 public:
  using Comparison = bool (*)(std::string_view value, std::string_view text);

  QuillsortConditionComparator() = delete;

  // "compare_%@:withObject:" with `comparator` put in and every blank of the whole name made "_".
  [[nodiscard]] static std::string selectorForComparator(std::string_view comparator);
  // The comparison with this selector text, or null when there is none.
  [[nodiscard]] static Comparison comparisonNamed(std::string_view selector);

  // The comparisons are defined here so that a caller's loop over many values can inline them.
  [[nodiscard]] static bool compare_equals(std::string_view value, std::string_view text) {
    return value == text;
  }
  [[nodiscard]] static bool compare_does_not_equal(std::string_view value, std::string_view text) {
    return !compare_equals(value, text);
  }
  // An empty text occurs in no value.
  [[nodiscard]] static bool compare_contains(std::string_view value, std::string_view text) {
    return !text.empty() && value.find(text) != std::string_view::npos;
  }
  [[nodiscard]] static bool compare_does_not_contain(std::string_view value,
                                                     std::string_view text) {
    return !compare_contains(value, text);
  }
  // No value begins with an empty text.
  [[nodiscard]] static bool compare_begins_with(std::string_view value, std::string_view text) {
    return !text.empty() && value.starts_with(text);
  }
  [[nodiscard]] static bool compare_does_not_begin_with(std::string_view value,
                                                        std::string_view text) {
    return !compare_begins_with(value, text);
  }
  // No value ends with an empty text.
  [[nodiscard]] static bool compare_ends_with(std::string_view value, std::string_view text) {
    return !text.empty() && value.ends_with(text);
  }
  [[nodiscard]] static bool compare_does_not_end_with(std::string_view value,
                                                      std::string_view text) {
    return !compare_ends_with(value, text);
  }
  // Whether today's day name `value` occurs in the comma-separated day list `text`.
  [[nodiscard]] static bool compare_Day_equals(std::string_view value, std::string_view text) {
    return compare_contains(text, value);
  }
  [[nodiscard]] static bool compare_Day_does_not_equal(std::string_view value,
                                                       std::string_view text) {
    return !compare_Day_equals(value, text);
  }
};
