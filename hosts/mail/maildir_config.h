#pragma once

// The mail host's configuration: which Maildir trees are accounts, and where the library index
// lives. It is read from a small TOML file (by default ~/.config/quillsort/mail.toml):
//
//   index = "~/.local/share/quillsort/library.sqlite"   # optional
//
//   [[account]]
//   name = "work"                  # required: the account's URL text is "maildir://work"
//   path = "~/Mail/work"           # required: the Maildir tree (its root is the inbox)
//   display_name = "Work"          # optional, default: the name
//   active = true                  # optional, default: true
//   trash = "Trash"                # optional: the folder deletions move to ("A/B" for nested)
//   layout = "auto"                # optional: "maildir++", "subdirectories" or "auto"
//
//   [location]                     # optional: where location conditions place the machine
//   use_desktop = true             # optional, default: true: ask the desktop's location service
//   latitude = 52.52               # optional, with longitude: the position used otherwise
//   longitude = 13.40
//   accuracy = 100                 # optional, in metres, default: 100
//
// Without a configuration file the host uses ~/Maildir as one account named "maildir".
// Reading is pure apart from the file itself; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace maildir {

// How an account's folders sit on disk.
enum class FolderLayout {
  // Maildir++: ".Work.Archive" beside cur/, new/ and tmp/ of the root.
  MaildirPlusPlus,
  // Plain subdirectories, as some synchronisers write them: "Work/Archive".
  Subdirectories,
  // Folders of both kinds are listed; new folders are made Maildir++ unless the tree already
  // has plain subdirectory folders and no Maildir++ ones.
  Automatic,
};

struct AccountConfig {
  // Letters, digits and ".", "_", "-", "+", "@"; unique among the accounts.
  std::string name;
  std::filesystem::path path;
  std::optional<std::string> displayName;
  bool active = true;
  // The trash folder's names, one per level ("Trash", or "Archive", "Trash" for "Archive/Trash").
  std::vector<std::string> trash;
  FolderLayout layout = FolderLayout::Automatic;
};

struct LocationConfig {
  bool useDesktop = true;
  // Both or neither; latitude in [-90, 90], longitude in [-180, 180].
  std::optional<double> latitude;
  std::optional<double> longitude;
  // Greater than 0.
  double accuracyMeters = 100;
};

struct MaildirConfig {
  std::vector<AccountConfig> accounts;
  std::filesystem::path indexPath;
  LocationConfig location;
};

// The default configuration file: $XDG_CONFIG_HOME/quillsort/mail.toml, or
// ~/.config/quillsort/mail.toml.
[[nodiscard]] std::filesystem::path defaultConfigPath();

// The default index file: $XDG_DATA_HOME/quillsort/library.sqlite, or
// ~/.local/share/quillsort/library.sqlite.
[[nodiscard]] std::filesystem::path defaultIndexPath();

// The configuration without a file: ~/Maildir as the account "maildir" (display name
// "Maildir"), no trash folder, the default index.
[[nodiscard]] MaildirConfig defaultConfig();

// Reads the configuration text `text` (`origin` names it in messages). Paths may start with "~".
// Throws platform::Exception("MaildirConfigError", "<origin>: <problem>") for text that is not
// TOML, a key of the wrong type, an account without name or path, a name used twice or holding
// other characters, an unknown layout, a trash folder name that could leave the account ("..",
// "/" inside a level, control characters), or a [location] with only one of latitude and
// longitude, one out of range or an accuracy that is not positive. Unknown keys are ignored.
[[nodiscard]] MaildirConfig parseConfig(std::string_view text, std::string_view origin);

// Reads the configuration file at `path`: defaultConfig() when there is no file there,
// parseConfig() of its text otherwise. Throws as parseConfig, and when the file cannot be read.
[[nodiscard]] MaildirConfig loadConfig(const std::filesystem::path& path);

}  // namespace maildir
