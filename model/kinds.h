#pragma once

// The texts of the rule model that are stored in the rules file: condition kinds, action kinds,
// comparators, match modes and dictionary keys, and which keys each kind writes.
//
// STORED VALUES: every text here is written to users' rules files and compared as exact,
// case-sensitive text when read back; the mail side also builds operation names from the kind and
// comparator texts. Never rename or re-spell one; add new texts instead.
//
// Everything here is constant data; any thread may read it.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace stored {

// Values of a condition's "condition" key.
namespace condition_kind {
inline constexpr std::string_view kSender = "Sender";
inline constexpr std::string_view kRecipient = "Recipient";
inline constexpr std::string_view kSubject = "Subject";
inline constexpr std::string_view kHeader = "Header";
inline constexpr std::string_view kAccount = "Account";
inline constexpr std::string_view kDay = "Day";
inline constexpr std::string_view kHasBeenRead = "Has been read";
inline constexpr std::string_view kHasNotBeenRead = "Has not been read";
inline constexpr std::string_view kTimeIsBetween = "Time is between";
inline constexpr std::string_view kTimeIsNotBetween = "Time is not between";
inline constexpr std::string_view kLocationIsWithin = "Location is within";
inline constexpr std::string_view kLocationIsNotWithin = "Location is not within";
}  // namespace condition_kind

// Values of an action's "action" key.
namespace action_kind {
inline constexpr std::string_view kDisplayANotification = "Display a notification";
inline constexpr std::string_view kPlayASound = "Play a sound";
inline constexpr std::string_view kVibrate = "Vibrate";
inline constexpr std::string_view kDeleteMessage = "Delete message";
inline constexpr std::string_view kHighlight = "Highlight";
inline constexpr std::string_view kMarkAsRead = "Mark as read";
inline constexpr std::string_view kMarkAsUnread = "Mark as unread";
inline constexpr std::string_view kMarkAsFlagged = "Mark as flagged";
inline constexpr std::string_view kMarkAsUnflagged = "Mark as unflagged";
inline constexpr std::string_view kMoveToFolder = "Move to folder";
inline constexpr std::string_view kCopyToFolder = "Copy to folder";
inline constexpr std::string_view kRepeat = "Repeat";
inline constexpr std::string_view kRunACommand = "Run a command";
inline constexpr std::string_view kStopProcessingRules = "Stop processing rules";
inline constexpr std::string_view kSuppressNewMailSound = "Suppress new mail sound";
}  // namespace action_kind

// Values of "stringComparator" (all eight) and "objectComparator" (the first two).
namespace comparator {
inline constexpr std::string_view kEquals = "equals";
inline constexpr std::string_view kDoesNotEqual = "does not equal";
inline constexpr std::string_view kContains = "contains";
inline constexpr std::string_view kDoesNotContain = "does not contain";
inline constexpr std::string_view kBeginsWith = "begins with";
inline constexpr std::string_view kDoesNotBeginWith = "does not begin with";
inline constexpr std::string_view kEndsWith = "ends with";
inline constexpr std::string_view kDoesNotEndWith = "does not end with";

inline constexpr std::array<std::string_view, 8> kTextComparators = {
    kEquals,     kDoesNotEqual,     kContains, kDoesNotContain,
    kBeginsWith, kDoesNotBeginWith, kEndsWith, kDoesNotEndWith};
inline constexpr std::array<std::string_view, 2> kObjectComparators = {kEquals, kDoesNotEqual};
}  // namespace comparator

// Values of a rule's "match" key.
namespace match_mode {
inline constexpr std::string_view kAnyCondition = "Any condition";
inline constexpr std::string_view kAllConditions = "All conditions";
}  // namespace match_mode

// Dictionary keys. Each is also the name of the field it holds, so the keyed interface of the
// records uses the same texts.
namespace key {
// Rule set and rule.
inline constexpr std::string_view kEnabled = "enabled";
inline constexpr std::string_view kRules = "rules";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kMatch = "match";
inline constexpr std::string_view kConditions = "conditions";
inline constexpr std::string_view kActions = "actions";
// Action.
inline constexpr std::string_view kAction = "action";
inline constexpr std::string_view kAccount = "account";  // Also a condition key.
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kSound = "sound";
inline constexpr std::string_view kCmd = "cmd";
inline constexpr std::string_view kRepeatSeconds = "repeatSeconds";
inline constexpr std::string_view kColour = "colour";
inline constexpr std::string_view kDisplaySender = "displaySender";
inline constexpr std::string_view kDisplaySubject = "displaySubject";
// Condition.
inline constexpr std::string_view kCondition = "condition";
inline constexpr std::string_view kHeader = "header";
inline constexpr std::string_view kStringComparator = "stringComparator";
inline constexpr std::string_view kObjectComparator = "objectComparator";
inline constexpr std::string_view kStringValue = "stringValue";
inline constexpr std::string_view kRadius = "radius";
inline constexpr std::string_view kLocation = "location";
inline constexpr std::string_view kLatitude = "latitude";
inline constexpr std::string_view kLongitude = "longitude";
inline constexpr std::string_view kStartTime = "startTime";
inline constexpr std::string_view kEndTime = "endTime";
inline constexpr std::string_view kDay = "day";
}  // namespace key

// One row of a kind-to-keys table: the kinds it covers and the keys their dictionary holds
// besides the kind key itself (which every dictionary holds). A row with `anyOtherText` also
// covers every text that no row names.
struct KindKeys {
  std::span<const std::string_view> kinds;
  bool anyOtherText = false;
  std::span<const std::string_view> keys;
};

namespace kinds_detail {
using std::string_view;
namespace c = condition_kind;
namespace a = action_kind;

inline constexpr string_view kTextKinds[] = {c::kSender, c::kRecipient, c::kSubject};
inline constexpr string_view kTextKeys[] = {key::kStringComparator, key::kStringValue};
inline constexpr string_view kHeaderKinds[] = {c::kHeader};
inline constexpr string_view kHeaderKeys[] = {key::kStringComparator, key::kStringValue,
                                              key::kHeader};
inline constexpr string_view kAccountKinds[] = {c::kAccount};
inline constexpr string_view kAccountKeys[] = {key::kObjectComparator, key::kAccount};
inline constexpr string_view kDayKinds[] = {c::kDay};
inline constexpr string_view kDayKeys[] = {key::kObjectComparator, key::kDay};
inline constexpr string_view kReadKinds[] = {c::kHasBeenRead, c::kHasNotBeenRead};
inline constexpr string_view kTimeKinds[] = {c::kTimeIsBetween, c::kTimeIsNotBetween};
inline constexpr string_view kTimeKeys[] = {key::kStartTime, key::kEndTime};
inline constexpr string_view kLocationKinds[] = {c::kLocationIsWithin, c::kLocationIsNotWithin};
inline constexpr string_view kLocationKeys[] = {key::kRadius, key::kLocation, key::kLatitude,
                                                key::kLongitude};

inline constexpr string_view kFolderKinds[] = {a::kCopyToFolder, a::kMoveToFolder};
inline constexpr string_view kFolderKeys[] = {key::kAccount, key::kFolder};
inline constexpr string_view kSoundKinds[] = {a::kPlayASound};
inline constexpr string_view kSoundKeys[] = {key::kSound};
inline constexpr string_view kCommandKinds[] = {a::kRunACommand};
inline constexpr string_view kCommandKeys[] = {key::kCmd};
inline constexpr string_view kRepeatKinds[] = {a::kRepeat};
inline constexpr string_view kRepeatKeys[] = {key::kRepeatSeconds};
inline constexpr string_view kHighlightKinds[] = {a::kHighlight};
inline constexpr string_view kHighlightKeys[] = {key::kColour};
inline constexpr string_view kNotificationKinds[] = {a::kDisplayANotification};
inline constexpr string_view kNotificationKeys[] = {key::kDisplaySender, key::kDisplaySubject};
inline constexpr string_view kPlainKinds[] = {
    a::kDeleteMessage,   a::kMarkAsRead, a::kMarkAsUnread,         a::kMarkAsFlagged,
    a::kMarkAsUnflagged, a::kVibrate,    a::kSuppressNewMailSound, a::kStopProcessingRules};
}  // namespace kinds_detail

// The keys a condition's dictionary holds besides "condition", by the value of "condition".
inline constexpr KindKeys kConditionKindKeys[] = {
    {kinds_detail::kTextKinds, false, kinds_detail::kTextKeys},
    {kinds_detail::kHeaderKinds, false, kinds_detail::kHeaderKeys},
    {kinds_detail::kAccountKinds, false, kinds_detail::kAccountKeys},
    {kinds_detail::kDayKinds, false, kinds_detail::kDayKeys},
    {kinds_detail::kReadKinds, false, {}},
    {kinds_detail::kTimeKinds, false, kinds_detail::kTimeKeys},
    {kinds_detail::kLocationKinds, false, kinds_detail::kLocationKeys},
    {{}, true, kinds_detail::kTextKeys},  // Any other text: written like a text condition.
};

// The keys an action's dictionary holds besides "action", by the value of "action".
inline constexpr KindKeys kActionKindKeys[] = {
    {kinds_detail::kFolderKinds, false, kinds_detail::kFolderKeys},
    {kinds_detail::kSoundKinds, false, kinds_detail::kSoundKeys},
    {kinds_detail::kCommandKinds, false, kinds_detail::kCommandKeys},
    {kinds_detail::kRepeatKinds, false, kinds_detail::kRepeatKeys},
    {kinds_detail::kHighlightKinds, false, kinds_detail::kHighlightKeys},
    {kinds_detail::kNotificationKinds, false, kinds_detail::kNotificationKeys},
    {kinds_detail::kPlainKinds, true, {}},  // These kinds and any other text: the kind only.
};

// The keys that `kind` writes according to `table`: the row naming it, else the row marked
// `anyOtherText` (every table has one). Kinds are compared as exact, case-sensitive text.
[[nodiscard]] constexpr std::span<const std::string_view> keysForKind(
    std::span<const KindKeys> table, std::string_view kind) {
  const KindKeys* fallback = nullptr;
  for (const auto& row : table) {
    if (std::find(row.kinds.begin(), row.kinds.end(), kind) != row.kinds.end()) return row.keys;
    if (row.anyOtherText) fallback = &row;
  }
  return fallback ? fallback->keys : std::span<const std::string_view>{};
}

}  // namespace stored
