/*
 * Exercises rules, rule sets and action lists through their dictionary form and keyed access.
 * Dictionary literals are read into records, then the accessors or the dictionary written back are
 * compared with what went in, so a lost key, a changed order or a wrong default shows up as a
 * difference. Each test builds its own records and shares nothing but the sampleRule() literal.
 */
#include "model/rule.h"

#include <gtest/gtest.h>

#include "model/rule_set.h"

namespace {

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

// The elements list just the keys that their records write back: "Vibrate" has its action key
// alone, while "Highlight" adds a colour. The round-trip tests compare whole dictionaries with
// this one, so an extra default key written by a record would fail there.
PlistDictionary sampleRule() {
  return {
      {"enabled", PlistValue(true)},
      {"name", PlistValue("Invoices")},
      {"match", PlistValue("All conditions")},
      {"conditions",
       PlistValue(PlistArray{
           PlistValue(PlistDictionary{{"condition", PlistValue("Subject")},
                                      {"stringComparator", PlistValue("contains")},
                                      {"stringValue", PlistValue("invoice")}}),
           PlistValue(PlistDictionary{{"condition", PlistValue("Has not been read")}}),
       })},
      {"actions", PlistValue(PlistArray{
                      PlistValue(PlistDictionary{{"action", PlistValue("Vibrate")}}),
                      PlistValue(PlistDictionary{{"action", PlistValue("Highlight")},
                                                 {"colour", PlistValue("00FF00")}}),
                  })},
  };
}

TEST(QuillsortRuleTest, InitGivesEveryDefault) {
  QuillsortRule rule;
  EXPECT_FALSE(rule.enabled());
  EXPECT_EQ(rule.name(), "");
  EXPECT_EQ(rule.match(), "Any condition");
  // An empty list must still be a list object. The assertion also ends the test before the lines
  // below would dereference a null pointer.
  ASSERT_TRUE(rule.conditions());
  ASSERT_TRUE(rule.actions());
  EXPECT_TRUE(rule.conditions()->empty());
  EXPECT_TRUE(rule.actions()->empty());
  EXPECT_EQ(rule.label(), "");

  Quillsort rules;
  EXPECT_FALSE(rules.enabled());
  ASSERT_TRUE(rules.rules());
  EXPECT_TRUE(rules.rules()->empty());
}

TEST(QuillsortRuleTest, ReadsListsInOrderAndWritesEveryKey) {
  const auto dictionary = sampleRule();
  auto rule = QuillsortRule::withDictionary(&dictionary);
  EXPECT_TRUE(rule->enabled());
  EXPECT_EQ(rule->name(), "Invoices");
  EXPECT_EQ(rule->label(), "Invoices");
  EXPECT_EQ(rule->match(), "All conditions");
  // Asserted rather than expected, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(rule->conditions()->size(), 2u);
  EXPECT_EQ((*rule->conditions())[0]->stringValue(), "invoice");
  EXPECT_EQ((*rule->conditions())[1]->condition(), "Has not been read");
  ASSERT_EQ(rule->actions()->size(), 2u);
  EXPECT_EQ((*rule->actions())[0]->action(), "Vibrate");
  EXPECT_EQ((*rule->actions())[1]->colour(), "00FF00");
  // Covers the nested lists as well. dictionary() returns an optional, which equals the plain
  // dictionary only when it holds an equal value.
  EXPECT_EQ(rule->dictionary(), dictionary);

  // A rule with no name and no lists still writes every key.
  QuillsortRule empty;
  const PlistDictionary emptyForm = {{"enabled", PlistValue(false)},
                                     {"name", PlistValue("")},
                                     {"match", PlistValue("Any condition")},
                                     {"conditions", PlistValue(PlistArray{})},
                                     {"actions", PlistValue(PlistArray{})}};
  EXPECT_EQ(empty.dictionary(), emptyForm);
}

TEST(QuillsortRuleTest, UpdateReplacesTheListsSoOldHoldersKeepTheOldRecords) {
  const auto dictionary = sampleRule();
  auto rule = QuillsortRule::withDictionary(&dictionary);
  // conditions() returns a reference, but auto copies the shared_ptr. Holding the reference
  // instead would follow the rule to its new list and defeat the test.
  auto oldConditions = rule->conditions();
  auto oldFirst = (*oldConditions)[0];

  rule->updateWithDictionary(nullptr);
  // Compares the pointers, not the contents: the update has to install another list object.
  EXPECT_NE(rule->conditions(), oldConditions);
  EXPECT_TRUE(rule->conditions()->empty());
  EXPECT_TRUE(rule->actions()->empty());
  // Had the update cleared the list in place, the size here would be 0.
  ASSERT_EQ(oldConditions->size(), 2u);
  EXPECT_EQ(oldFirst->stringValue(), "invoice");
}

TEST(QuillsortRuleTest, BrokenValuesReadAsDefaults) {
  // One broken dictionary with the switch state and the number of conditions it should give. Name,
  // match mode and actions must come out as defaults in every row, so the loop checks them without
  // a column.
  struct Case {
    const char* name;
    PlistDictionary dictionary;
    bool enabled;
    std::size_t conditions;
  };
  // The switch rows follow truthValue: 2 is non-zero and gives true, 0.0 gives false, and the text
  // "YES" has no truth value, so the default of false applies.
  const Case cases[] = {
      {"lists of the wrong type",
       {{"conditions", PlistValue("Subject")}, {"actions", PlistValue(PlistDictionary{})}},
       false,
       0},
      {"numeric switch", {{"enabled", PlistValue(2)}}, true, 0},
      {"zero switch", {{"enabled", PlistValue(0.0)}}, false, 0},
      {"text switch", {{"enabled", PlistValue("YES")}}, false, 0},
      // An element that is not a dictionary still takes its place, as a default record.
      {"element not a dictionary",
       {{"conditions", PlistValue(PlistArray{PlistValue(3), PlistValue(PlistArray{})})}},
       false,
       2},
  };
  for (const Case& c : cases) {
    auto rule = QuillsortRule::withDictionary(&c.dictionary);
    EXPECT_EQ(rule->enabled(), c.enabled) << c.name;
    EXPECT_EQ(rule->conditions()->size(), c.conditions) << c.name;
    EXPECT_TRUE(rule->actions()->empty()) << c.name;
    EXPECT_EQ(rule->name(), "") << c.name;
    EXPECT_EQ(rule->match(), "Any condition") << c.name;
    // Has records to visit only in the last row, where the number and the nested array each became
    // a condition with its default, "Subject".
    for (const auto& condition : *rule->conditions()) {
      EXPECT_EQ(condition->condition(), "Subject") << c.name;
    }
  }
}

TEST(QuillsortRuleTest, KeyedAccessReachesTheScalarFieldsOnly) {
  QuillsortRule rule;
  EXPECT_TRUE(rule.setValueForKey("enabled", true));
  EXPECT_TRUE(rule.setValueForKey("name", "News"));
  EXPECT_TRUE(rule.setValueForKey("match", "All conditions"));
  EXPECT_TRUE(rule.enabled());
  EXPECT_EQ(rule.name(), "News");
  EXPECT_EQ(rule.match(), "All conditions");
  EXPECT_EQ(rule.valueForKey("enabled"), QuillsortObject::FieldValue(true));
  EXPECT_EQ(rule.valueForKey("name"), QuillsortObject::FieldValue("News"));
  EXPECT_EQ(rule.valueForKey("match"), QuillsortObject::FieldValue("All conditions"));

  // The literal "no" becomes the text alternative of FieldValue, since std::variant does not take
  // the pointer-to-bool conversion. Its type then differs from the field's, and the call is
  // refused.
  EXPECT_FALSE(rule.setValueForKey("enabled", "no"));
  EXPECT_FALSE(rule.setValueForKey("name", false));
  // Both fields hold non-default values from above, so a refused call that still wrote or reset
  // them would show here.
  EXPECT_TRUE(rule.enabled());
  EXPECT_EQ(rule.name(), "News");
  // The lists and the computed label have no table entry, "rules" is a key of the rule set, and
  // "Name" shows that keys are matched by exact case.
  for (const char* name : {"conditions", "actions", "label", "rules", "Name"}) {
    EXPECT_FALSE(rule.valueForKey(name)) << name;
    EXPECT_FALSE(rule.setValueForKey(name, "x")) << name;
  }

  Quillsort rules;
  EXPECT_TRUE(rules.setValueForKey("enabled", true));
  EXPECT_TRUE(rules.enabled());
  EXPECT_EQ(rules.valueForKey("enabled"), QuillsortObject::FieldValue(true));
  EXPECT_FALSE(rules.setValueForKey("enabled", "true"));
  // The set's table holds the switch alone: "rules" is its list, and "name" is a field of a single
  // rule.
  EXPECT_FALSE(rules.valueForKey("rules"));
  EXPECT_FALSE(rules.setValueForKey("name", "x"));
}

TEST(QuillsortObjectTest, ClassOperationsKeepTheOrderAndTheBaseHoldsNothing) {
  const PlistArray dictionaries = {
      PlistValue(PlistDictionary{{"action", PlistValue("Vibrate")}}),
      PlistValue(
          PlistDictionary{{"action", PlistValue("Highlight")}, {"colour", PlistValue("00FF00")}}),
      PlistValue(
          PlistDictionary{{"action", PlistValue("Repeat")}, {"repeatSeconds", PlistValue("60")}}),
  };
  auto actions = QuillsortAction::arrayWithDictionaries(&dictionaries);
  ASSERT_EQ(actions->size(), 3u);
  EXPECT_EQ((*actions)[0]->action(), "Vibrate");
  EXPECT_EQ((*actions)[1]->colour(), "00FF00");
  EXPECT_EQ((*actions)[2]->repeatSeconds(), "60");
  // Array equality depends on order and on the exact keys of each element, so this checks both at
  // once.
  EXPECT_EQ(QuillsortAction::arrayOfDictionaries(*actions), dictionaries);
  // Each call builds new records: changing one list leaves the other as it was.
  auto again = QuillsortAction::arrayWithDictionaries(&dictionaries);
  (*again)[0]->setAction("Delete message");
  EXPECT_EQ((*actions)[0]->action(), "Vibrate");

  // A null array gives an empty list and not a null pointer, so the result can be dereferenced
  // directly.
  EXPECT_TRUE(QuillsortAction::arrayWithDictionaries(nullptr)->empty());
  EXPECT_TRUE(QuillsortAction::arrayOfDictionaries({}).empty());

  QuillsortObject base;
  EXPECT_FALSE(base.dictionary());
  const PlistDictionary anything = {{"enabled", PlistValue(true)}};
  // Offers a key and value that a rule would accept, so the empty answers below come from the base
  // class and not from bad input.
  base.updateWithDictionary(&anything);
  EXPECT_FALSE(base.dictionary());
  EXPECT_FALSE(base.valueForKey("enabled"));
  EXPECT_FALSE(base.setValueForKey("enabled", true));
}

TEST(QuillsortRuleSetTest, EmptyOrMissingRulesGiveAnEmptyList) {
  const PlistDictionary missing = {{"enabled", PlistValue(true)}};
  const PlistDictionary empty = {{"enabled", PlistValue(true)},
                                 {"rules", PlistValue(PlistArray{})}};
  for (const auto* dictionary : {&missing, &empty}) {
    auto rules = Quillsort::withDictionary(dictionary);
    EXPECT_TRUE(rules->enabled());
    EXPECT_TRUE(rules->rules()->empty());
    // Both forms are written back with an explicit empty "rules" array, so a missing list does not
    // stay missing.
    EXPECT_EQ(rules->dictionary(), empty);
  }
}

TEST(QuillsortRuleSetTest, ReadingAndWritingBackKeepsTheDictionary) {
  // Uses the same rule twice: equal rules are not merged, and the list keeps its length of 2.
  const PlistDictionary file = {
      {"enabled", PlistValue(true)},
      {"rules", PlistValue(PlistArray{PlistValue(sampleRule()), PlistValue(sampleRule())})}};
  auto rules = Quillsort::withDictionary(&file);
  ASSERT_EQ(rules->rules()->size(), 2u);
  EXPECT_EQ(rules->dictionary(), file);
  // Without a dictionary the set takes its defaults and still writes both keys.
  EXPECT_EQ(Quillsort::withDictionary(nullptr)->dictionary(),
            (PlistDictionary{{"enabled", PlistValue(false)}, {"rules", PlistValue(PlistArray{})}}));
}

}  // namespace
