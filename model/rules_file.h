#pragma once

// The rules file: where it lives, reading it into a rule set, and writing a rule set back. The
// settings side writes it and the mail side reads it; both build the same path. Takes no locks;
// any thread may call these, but two writers of one file at once are not coordinated beyond
// each write being atomic.

#include <memory>
#include <optional>
#include <string>

#include "model/rule_set.h"
#include "platform/property_list.h"

// The rules file's path: a directory part and a base name joined as "<directory><base>.plist",
// with a leading "~" expanded to the user's home folder.
[[nodiscard]] std::string rulesFilePath();

// The root dictionary of the file at `path`, in either property-list form; nothing when the file
// is missing, unreadable, not a property list, or its root is not a dictionary. Never throws.
[[nodiscard]] std::optional<platform::PlistDictionary> readRulesDictionary(const std::string& path);

// A new rule set built from the file at `path`. When readRulesDictionary gives nothing the rule
// set is switched off and holds no rules; values of the wrong type read as their defaults.
// Never throws for anything the file holds.
[[nodiscard]] std::shared_ptr<Quillsort> readRules(const std::string& path);

// Writes `rules` to `path` as a binary property list, replacing the file atomically, but only
// when the file's current content, read as a dictionary, differs from the rule set's dictionary.
// Creates the file's folder when it is missing. Returns whether it wrote.
// Throws platform::Exception when the folder cannot be made or the file cannot be written; the
// previous file is then left as it was.
[[nodiscard]] bool writeRulesIfChanged(const Quillsort& rules, const std::string& path);
