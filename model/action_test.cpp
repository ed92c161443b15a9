/*
 * Checks how an action's fields survive being written to a dictionary, read back, reached by key
 * and turned into a label. Most tests are tables of cases run against a fresh action, with the
 * case's name or kind attached to failures where it helps. Field names and default values are
 * spelled out as literals here, so a changed key or default in the model shows up as a failure.
 * The labels covered need no account or mailbox names, so no mail library has to be set up.
 */
#include "model/action.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/kinds.h"

namespace {

using platform::PlistDictionary;
using platform::PlistValue;

// These names drive the loops below; a text field added to the model needs an entry here to be
// covered by them.
const std::vector<std::string> kTextFields = {"action", "account",       "folder", "sound",
                                              "cmd",    "repeatSeconds", "colour"};
// Kept apart from the text names because keyed access accepts a bool for these and a string for
// the others.
const std::vector<std::string> kBooleanFields = {"displaySender", "displaySubject"};

// Drops the values and keeps the keys, so a comparison catches both a missing key and an extra
// one.
std::set<std::string> keysOf(const PlistDictionary& dictionary) {
  std::set<std::string> keys;
  for (const auto& [key, value] : dictionary) keys.insert(key);
  return keys;
}

// Looks at the fields through their getters straight after construction, before anything has been
// read or set.
TEST(QuillsortActionTest, InitGivesEveryDefault) {
  QuillsortAction action;
  EXPECT_EQ(action.action(), "Play a sound");
  EXPECT_EQ(action.account(), "");
  EXPECT_EQ(action.folder(), "");
  EXPECT_EQ(action.sound(), "/System/Library/Audio/UISounds/new-mail.caf");
  EXPECT_EQ(action.cmd(), "");
  EXPECT_EQ(action.repeatSeconds(), "300");
  EXPECT_EQ(action.colour(), "FF0000");
  EXPECT_TRUE(action.displaySender());
  EXPECT_TRUE(action.displaySubject());
}

TEST(QuillsortActionTest, DictionaryHoldsTheKeysOfItsKind) {
  struct Case {
    const char* kind;
    std::set<std::string> keys;
  };
  // Shared by the kinds that have no fields of their own, and by texts that are no known kind.
  const std::set<std::string> only = {"action"};
  const Case cases[] = {
      {"Copy to folder", {"action", "account", "folder"}},
      {"Move to folder", {"action", "account", "folder"}},
      {"Play a sound", {"action", "sound"}},
      {"Run a command", {"action", "cmd"}},
      {"Repeat", {"action", "repeatSeconds"}},
      {"Highlight", {"action", "colour"}},
      {"Display a notification", {"action", "displaySender", "displaySubject"}},
      {"Delete message", only},
      {"Mark as read", only},
      {"Mark as unread", only},
      {"Mark as flagged", only},
      {"Mark as unflagged", only},
      {"Vibrate", only},
      {"Suppress new mail sound", only},
      {"Stop processing rules", only},
      {"Launch the rockets", only},
      {"play a sound", only},  // Kinds are compared with case.
      {"", only},
  };
  for (const Case& c : cases) {
    // The other fields keep their defaults, and account, folder and cmd are empty then. Their keys
    // are still expected for the kinds that use them, so an empty text has to be written and not
    // skipped.
    QuillsortAction action;
    action.setAction(c.kind);
    auto dictionary = action.dictionary();
    // Stops the test when there is no dictionary, since the next line dereferences it.
    ASSERT_TRUE(dictionary) << c.kind;
    EXPECT_EQ(keysOf(*dictionary), c.keys) << c.kind;
  }
}

TEST(QuillsortActionTest, NotificationSwitchesAreWrittenAsBooleans) {
  QuillsortAction action;
  action.setAction("Display a notification");
  // Just one switch is changed, so the two values differ and a mix-up between the keys would show.
  action.setDisplaySubject(false);
  auto dictionary = action.dictionary();
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(dictionary->at("displaySender"), PlistValue(true));
  EXPECT_EQ(dictionary->at("displaySubject"), PlistValue(false));
}

TEST(QuillsortActionTest, RoundTripKeepsTheKindsKeysAndResetsTheRest) {
  // Starts with a kind the table does not know, then takes in the kinds listed in the model's own
  // table, so one added there is tested without a change here.
  std::vector<std::string_view> kinds = {"Unheard of"};
  for (const auto& row : stored::kActionKindKeys) {
    kinds.insert(kinds.end(), row.kinds.begin(), row.kinds.end());
  }
  const QuillsortAction defaults;
  for (auto kind : kinds) {
    SCOPED_TRACE(kind);
    QuillsortAction original;
    // Gives the text fields values that differ from their defaults; otherwise a field that was
    // reset could not be told from one that was kept.
    for (const auto& name : kTextFields) ASSERT_TRUE(original.setValueForKey(name, "x-" + name));
    // The switches default to true, so false is the value that reveals a reset.
    for (const auto& name : kBooleanFields) ASSERT_TRUE(original.setValueForKey(name, false));
    // Has to follow the loops, which set the kind itself to "x-action".
    original.setAction(std::string(kind));
    auto written = original.dictionary();
    ASSERT_TRUE(written);

    QuillsortAction copy;
    copy.updateWithDictionary(&*written);
    for (const auto& name : kTextFields) {
      // A key that was written must come back with the original's value, and one left out must
      // read as the default. For "Repeat", repeatSeconds comes back as "x-repeatSeconds" and
      // colour as "FF0000".
      const auto& source = written->contains(name) ? original : defaults;
      EXPECT_EQ(copy.valueForKey(name), source.valueForKey(name)) << name;
    }
    for (const auto& name : kBooleanFields) {
      const auto& source = written->contains(name) ? original : defaults;
      EXPECT_EQ(copy.valueForKey(name), source.valueForKey(name)) << name;
    }
    // Writing the copy again gives the same dictionary, so repeated saving and loading loses
    // nothing more.
    EXPECT_EQ(copy.dictionary(), written);
  }
}

TEST(QuillsortActionTest, SwitchesReadAsTruthValues) {
  struct Case {
    const char* name;
    std::optional<PlistValue> value;  // Nothing: the key is missing.
    bool expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"true", PlistValue(true), true},
      {"false", PlistValue(false), false},
      {"integer 0", PlistValue(0), false},
      {"integer 1", PlistValue(1), true},
      {"integer -7", PlistValue(-7), true},
      {"real 0", PlistValue(0.0), false},
      {"real 0.25", PlistValue(0.25), true},
      // Other types are not truth values: they read as the default, true.
      {"text false", PlistValue("false"), true},
      {"text 0", PlistValue("0"), true},
      {"empty array", PlistValue(platform::PlistArray{}), true},
      {"dictionary", PlistValue(PlistDictionary{}), true},
      {"data", PlistValue(platform::PlistData{0}), true},
      {"date", PlistValue(platform::PlistDate{0}), true},
  };
  for (const Case& c : cases) {
    PlistDictionary dictionary{{"action", PlistValue("Display a notification")}};
    // An empty optional leaves both keys out, which is how the "missing" case differs from a key
    // with an unusable value.
    if (c.value) {
      dictionary.emplace("displaySender", *c.value);
      dictionary.emplace("displaySubject", *c.value);
    }
    QuillsortAction action;
    // The switches start at the opposite of the expected result, so a read that left them
    // untouched would fail. For "missing" they start false and must be set back to true.
    action.setDisplaySender(!c.expected);
    action.setDisplaySubject(!c.expected);
    action.updateWithDictionary(&dictionary);
    EXPECT_EQ(action.displaySender(), c.expected) << c.name;
    EXPECT_EQ(action.displaySubject(), c.expected) << c.name;
  }
}

TEST(QuillsortActionTest, TextOfTheWrongTypeReadsAsDefaults) {
  const QuillsortAction defaults;
  // The last value is a dictionary that itself holds an "action" text; that inner text must not be
  // taken for the field.
  for (const PlistValue& value :
       {PlistValue(300), PlistValue(false), PlistValue(1.5), PlistValue(platform::PlistArray{}),
        PlistValue(PlistDictionary{{"action", PlistValue("Vibrate")}})}) {
    PlistDictionary dictionary;
    // The kind gets the wrong type too, so it is expected to read as "Play a sound".
    for (const auto& name : kTextFields) dictionary.emplace(name, value);
    QuillsortAction action;
    action.updateWithDictionary(&dictionary);
    for (const auto& name : kTextFields) {
      EXPECT_EQ(action.valueForKey(name), defaults.valueForKey(name))
          << name << " of type " << static_cast<int>(value.type());
    }
  }
}

TEST(QuillsortActionTest, KeyedAccessPassesBooleansAsBooleansAndTheRestAsText) {
  QuillsortAction action;
  // The value contains the field's own name, so two keys wired to each other's members would be
  // caught by the getters below.
  for (const auto& name : kTextFields) ASSERT_TRUE(action.setValueForKey(name, "v-" + name));
  EXPECT_EQ(action.action(), "v-action");
  EXPECT_EQ(action.account(), "v-account");
  EXPECT_EQ(action.folder(), "v-folder");
  EXPECT_EQ(action.sound(), "v-sound");
  EXPECT_EQ(action.cmd(), "v-cmd");
  EXPECT_EQ(action.repeatSeconds(), "v-repeatSeconds");
  EXPECT_EQ(action.colour(), "v-colour");
  // The same values are read back by key, which checks the other direction of the table.
  for (const auto& name : kTextFields) {
    EXPECT_EQ(action.valueForKey(name), QuillsortObject::FieldValue("v-" + name)) << name;
  }

  // The switches are changed one at a time, and the second must stay true until its own turn.
  ASSERT_TRUE(action.setValueForKey("displaySender", false));
  EXPECT_FALSE(action.displaySender());
  EXPECT_TRUE(action.displaySubject());
  ASSERT_TRUE(action.setValueForKey("displaySubject", false));
  EXPECT_FALSE(action.displaySubject());
  EXPECT_EQ(action.valueForKey("displaySender"), QuillsortObject::FieldValue(false));

  // A value of the other type, or a name that is no field, changes nothing.
  EXPECT_FALSE(action.setValueForKey("displaySender", std::string("true")));
  // The switch was set to false above, so a text "true" that was wrongly converted would be
  // visible here.
  EXPECT_FALSE(action.displaySender());
  EXPECT_FALSE(action.setValueForKey("colour", true));
  EXPECT_EQ(action.colour(), "v-colour");
  // None of these is a key of an action: "label" is a computed text, "Action" differs in case and
  // "condition" belongs to the other record type. Reading them gives no value, as distinct from an
  // empty text.
  for (const char* name : {"label", "Action", "condition", ""}) {
    EXPECT_FALSE(action.setValueForKey(name, "x")) << name;
    EXPECT_FALSE(action.valueForKey(name)) << name;
  }
}

TEST(QuillsortActionTest, LabelsOfKindsWithoutAnAccount) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* label;
  };
  // The rows include awkward input: an empty sound leaves two spaces, "archive.tar.gz" loses just
  // its last extension, and the slash after "backup" is ignored. Repeat texts are shown without
  // being parsed, so "soon" passes through. Fields that the kind does not use, such as the colour
  // of "Mark as flagged", leave the label alone.
  const Case cases[] = {
      {{{"action", "Play a sound"}}, "Play new-mail sound"},
      {{{"action", "Play a sound"}, {"sound", "/usr/share/quillsort/sounds/Bell Tower.wav"}},
       "Play Bell Tower sound"},
      {{{"action", "Play a sound"}, {"sound", "chime"}}, "Play chime sound"},
      {{{"action", "Play a sound"}, {"sound", ""}}, "Play  sound"},
      {{{"action", "Run a command"}, {"cmd", "/usr/share/quillsort/commands/notify.sh"}},
       "Run notify command"},
      {{{"action", "Run a command"}, {"cmd", "/opt/tools/archive.tar.gz"}},
       "Run archive.tar command"},
      {{{"action", "Run a command"}, {"cmd", "/opt/tools/backup/"}}, "Run backup command"},
      {{{"action", "Repeat"}}, "Repeat every 300 seconds"},
      {{{"action", "Repeat"}, {"repeatSeconds", "0090"}}, "Repeat every 0090 seconds"},
      {{{"action", "Repeat"}, {"repeatSeconds", "soon"}}, "Repeat every soon seconds"},
      {{{"action", "Highlight"}}, "Highlight #FF0000"},
      {{{"action", "Highlight"}, {"colour", "00A0FF"}}, "Highlight #00A0FF"},
      {{{"action", "Vibrate"}}, "Vibrate"},
      {{{"action", "Display a notification"}}, "Display a notification"},
      {{{"action", "Mark as flagged"}, {"colour", "123456"}}, "Mark as flagged"},
      {{{"action", "Stop processing rules"}}, "Stop processing rules"},
      {{{"action", "Teleport"}, {"sound", "x.caf"}}, "Teleport"},
  };
  for (const Case& c : cases) {
    QuillsortAction action;
    // Fields not named in a case stay at their defaults, which is where the 300 seconds and FF0000
    // in the expected labels come from.
    for (const auto& [name, value] : c.fields) ASSERT_TRUE(action.setValueForKey(name, value));
    EXPECT_EQ(action.label(), c.label);
  }
}

}  // namespace
