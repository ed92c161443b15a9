#pragma once

// What one matching rule asks for one message: the flags to set, where to copy or move it, the
// sound, colour, vibration, notification, commands and reminder wanted, and whether later rules
// are skipped. Filled by the rule's actions (QuillsortActionPerformer), then merged into the
// batch's results (QuillsortRuleResults) and never changed again; reminders keep a reference to
// the results they were started from. One thread at a time; no locks.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/host/mail_library.h"

// The destination of a copy or move: the account URL text and the folder URL text, in that order.
struct QuillsortDestination {
  std::string account;
  std::string folder;

  friend auto operator<=>(const QuillsortDestination&, const QuillsortDestination&) = default;
};

// The flag names passed to the mail library. STORED: the library knows them by these texts.
namespace flag_name {
inline constexpr std::string_view kMessageIsRead = "MessageIsRead";
inline constexpr std::string_view kMessageIsFlagged = "MessageIsFlagged";
inline constexpr std::string_view kMessageIsDeleted = "MessageIsDeleted";
}  // namespace flag_name

class QuillsortRuleResult final {
 public:
  // Empty flags, copies and commands; every other field at its initial value.
  QuillsortRuleResult() = default;

  // Sets the move destination, replacing an earlier one.
  void moveToAccount(std::string account, std::string folder);
  // Appends a copy destination; duplicates are kept.
  void copyToAccount(std::string account, std::string folder);

  [[nodiscard]] bool stop() const { return m_stop; }
  [[nodiscard]] bool alert() const { return m_alert; }
  [[nodiscard]] bool displaySender() const { return m_displaySender; }
  [[nodiscard]] bool displaySubject() const { return m_displaySubject; }
  [[nodiscard]] bool suppressSound() const { return m_suppressSound; }
  [[nodiscard]] const std::optional<std::string>& sound() const { return m_sound; }
  [[nodiscard]] const std::optional<std::string>& colour() const { return m_colour; }
  [[nodiscard]] bool vibrate() const { return m_vibrate; }
  // Seconds between reminders; 0 means no reminder.
  [[nodiscard]] std::int32_t repeatSeconds() const { return m_repeatSeconds; }
  // The lists: their contents change in place, the lists themselves are never replaced.
  [[nodiscard]] mailhost::FlagDictionary& flags() { return m_flags; }
  [[nodiscard]] const mailhost::FlagDictionary& flags() const { return m_flags; }
  [[nodiscard]] const std::vector<QuillsortDestination>& copies() const { return m_copies; }
  [[nodiscard]] const std::optional<QuillsortDestination>& move() const { return m_move; }
  [[nodiscard]] std::vector<std::string>& cmds() { return m_cmds; }
  [[nodiscard]] const std::vector<std::string>& cmds() const { return m_cmds; }

  void setStop(bool value) { m_stop = value; }
  void setAlert(bool value) { m_alert = value; }
  void setDisplaySender(bool value) { m_displaySender = value; }
  void setDisplaySubject(bool value) { m_displaySubject = value; }
  void setSuppressSound(bool value) { m_suppressSound = value; }
  void setSound(std::optional<std::string> value) { m_sound = std::move(value); }
  void setColour(std::optional<std::string> value) { m_colour = std::move(value); }
  void setVibrate(bool value) { m_vibrate = value; }
  void setRepeatSeconds(std::int32_t value) { m_repeatSeconds = value; }
  void setMove(std::optional<QuillsortDestination> value) { m_move = std::move(value); }

 private:
  bool m_stop = false;
  bool m_alert = false;
  bool m_displaySender = false;
  bool m_displaySubject = false;
  bool m_suppressSound = false;
  std::optional<std::string> m_sound;
  std::optional<std::string> m_colour;
  bool m_vibrate = false;
  std::int32_t m_repeatSeconds = 0;
  mailhost::FlagDictionary m_flags;
  std::vector<QuillsortDestination> m_copies;
  std::optional<QuillsortDestination> m_move;
  std::vector<std::string> m_cmds;
};
