#pragma once

// An action of a rule: its kind and the fields the kinds use. Takes no locks.

#include <string>

#include "model/record.h"

class QuillsortAction final : public QuillsortRecord<QuillsortAction> {
 public:
  // Every field at its default: kind "Play a sound" with the new-mail sound, repeat "300",
  // colour "FF0000", both notification switches on.
  QuillsortAction();

  [[nodiscard]] std::optional<platform::PlistDictionary> dictionary() const override;
  void updateWithDictionary(const platform::PlistDictionary* dictionary) override;
  [[nodiscard]] std::optional<FieldValue> valueForKey(std::string_view key) const override;
  bool setValueForKey(std::string_view key, const FieldValue& value) override;

  // One line for the settings screens, built from the fields each time. Asks the mail library
  // for account and mailbox names of copy and move actions; where it has none (or no library is
  // installed) the label shows the stored URL text, for a mailbox its path below the account
  // ("Move to folder imap://a/Work"). A failure while priming the account's names is logged and
  // the label still built; other library failures reach the caller.
  [[nodiscard]] std::string label() const;

  [[nodiscard]] const std::string& action() const { return m_action; }
  [[nodiscard]] const std::string& account() const { return m_account; }
  [[nodiscard]] const std::string& folder() const { return m_folder; }
  [[nodiscard]] const std::string& sound() const { return m_sound; }
  [[nodiscard]] const std::string& cmd() const { return m_cmd; }
  [[nodiscard]] const std::string& repeatSeconds() const { return m_repeatSeconds; }
  [[nodiscard]] const std::string& colour() const { return m_colour; }
  [[nodiscard]] bool displaySender() const { return m_displaySender; }
  [[nodiscard]] bool displaySubject() const { return m_displaySubject; }

  void setAction(std::string value) { m_action = std::move(value); }
  void setAccount(std::string value) { m_account = std::move(value); }
  void setFolder(std::string value) { m_folder = std::move(value); }
  void setSound(std::string value) { m_sound = std::move(value); }
  void setCmd(std::string value) { m_cmd = std::move(value); }
  void setRepeatSeconds(std::string value) { m_repeatSeconds = std::move(value); }
  void setColour(std::string value) { m_colour = std::move(value); }
  void setDisplaySender(bool value) { m_displaySender = value; }
  void setDisplaySubject(bool value) { m_displaySubject = value; }

 private:
  struct Fields;  // The field table: keys, defaults and members, in declaration order.

  std::string m_action;
  std::string m_account;
  std::string m_folder;
  std::string m_sound;
  std::string m_cmd;
  std::string m_repeatSeconds;
  std::string m_colour;
  bool m_displaySender = true;
  bool m_displaySubject = true;
};
