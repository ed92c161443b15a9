/*
 * Stores a rule action as a property-list dictionary, reads it back and words it as a one-line
 * label. One static table ties keys, defaults and members together, and reading, writing and keyed
 * access all go through it, so they agree on names and types. The action's kind text steers the
 * rest: it selects which fields are written and which wording the label takes. Labels of copy and
 * move actions also consult the mail library, the others use the stored text alone.
 */
#include "model/action.h"

#include <fmt/format.h>

#include "model/helpers.h"
#include "model/kinds.h"
#include "model/labels_p.h"
#include "model/record_fields_p.h"
#include "platform/exception.h"
#include "platform/log.h"

using record_fields::BooleanField;
using record_fields::TextField;
namespace key = stored::key;

// Each field with its key and the value it takes when the key is missing.
struct QuillsortAction::Fields {
  // The repeat interval is kept as text like the rest, so "0090" survives unchanged. A new text
  // field needs a row here to take part in reading, writing and keyed access.
  static constexpr TextField<QuillsortAction> kTexts[] = {
      {key::kAction, stored::action_kind::kPlayASound, &QuillsortAction::m_action},
      {key::kAccount, "", &QuillsortAction::m_account},
      {key::kFolder, "", &QuillsortAction::m_folder},
      {key::kSound, "/System/Library/Audio/UISounds/new-mail.caf", &QuillsortAction::m_sound},
      {key::kCmd, "", &QuillsortAction::m_cmd},
      {key::kRepeatSeconds, "300", &QuillsortAction::m_repeatSeconds},
      {key::kColour, "FF0000", &QuillsortAction::m_colour},
  };
  static constexpr BooleanField<QuillsortAction> kBooleans[] = {
      {key::kDisplaySender, true, &QuillsortAction::m_displaySender},
      {key::kDisplaySubject, true, &QuillsortAction::m_displaySubject},
  };
  static constexpr record_fields::FieldTable<QuillsortAction> kTable{kTexts, kBooleans};
};

// A null dictionary has no keys, so the table's defaults fill the fields.
QuillsortAction::QuillsortAction() { updateWithDictionary(nullptr); }

std::optional<platform::PlistDictionary> QuillsortAction::dictionary() const {
  platform::PlistDictionary dictionary;
  // The kind is written first and for any text, even an unknown one. The loop then adds the fields
  // of that kind: "Repeat" gives action and repeatSeconds, while a colour set earlier is left out
  // and comes back as its default.
  dictionary.emplace(key::kAction, m_action);
  for (auto field : stored::keysForKind(stored::kActionKindKeys, m_action)) {
    record_fields::writeField(*this, Fields::kTable, field, dictionary);
  }
  return dictionary;
}

void QuillsortAction::updateWithDictionary(const platform::PlistDictionary* dictionary) {
  record_fields::readFields(*this, Fields::kTable, dictionary);
}

std::optional<QuillsortObject::FieldValue> QuillsortAction::valueForKey(
    std::string_view key) const {
  return record_fields::valueForKey(*this, Fields::kTable, key);
}

bool QuillsortAction::setValueForKey(std::string_view key, const FieldValue& value) {
  // An unknown key or a value of the other type gives false and leaves the fields as they were.
  return record_fields::setValueForKey(*this, Fields::kTable, key, value);
}

namespace {

// "<account>/<mailbox>" of a copy or move, by the names the mail library gives.
std::string destinationLabel(const std::string& accountURL, const std::string& mailboxURL) {
  auto account = labels::findAccount(accountURL);
  if (account) {
    // Asking for the inbox makes the library load the display names of the account's mailboxes;
    // the answer itself is not needed. A failure only costs the names, so the label goes on.
    try {
      (void)account->primaryMailboxUid();
    } catch (const platform::Exception& exception) {
      platform::logf(
          "Quillsort: Unable to prime display names for account {} using primaryMailboxUid: "
          "{}: {}",
          account->description(), exception.name(), exception.reason());
    }
  }
  // The mailbox stays null when no library is installed, and the label then uses the URL text.
  // This lookup is outside the try block above, so its exceptions reach the caller of label().
  std::shared_ptr<mailhost::MailboxUid> mailbox;
  if (labels::installedMailLibrary()) mailbox = mailboxUidForURL(accountURL, mailboxURL);
  // The two halves fall back separately, so a known account can stand beside an unnamed mailbox.
  return labels::nameOr(account ? account->displayName() : std::nullopt, accountURL) + "/" +
         labels::mailboxNameOr(mailbox ? mailbox->displayNameUsingSpecialNames() : std::nullopt,
                               accountURL, mailboxURL);
}

}  // namespace

std::string QuillsortAction::label() const {
  namespace kind = stored::action_kind;
  const auto& k = m_action;
  if (k == kind::kCopyToFolder || k == kind::kMoveToFolder) {
    return fmt::format("{} {}", k, destinationLabel(m_account, m_folder));
  }
  if (k == kind::kPlayASound) {
    // The directory and last extension are dropped: the default sound's path gives "Play new-mail
    // sound".
    return fmt::format("Play {} sound", labels::lastComponentWithoutExtension(m_sound));
  }
  if (k == kind::kRunACommand) {
    return fmt::format("Run {} command", labels::lastComponentWithoutExtension(m_cmd));
  }
  if (k == kind::kRepeat) return fmt::format("{} every {} seconds", k, m_repeatSeconds);
  if (k == kind::kHighlight) return fmt::format("Highlight #{}", m_colour);
  // Kinds without a wording of their own, unknown ones included, are shown as stored.
  return k;
}
