/*
 * Turns TOML text into a MaildirConfig that has passed its checks, or throws at the first problem
 * found. loadConfig picks between the built-in default and a file's text, and parseConfig then
 * reads the index path, the location and the accounts in that order. The helpers share no state:
 * each gets a table, a phrase saying where it is and the origin, so that whichever one fails can
 * name the place through fail(). Optional keys go through optionalValue, which keeps a missing key
 * apart from one of the wrong type.
 */
#include "hosts/mail/maildir_config.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "hosts/mail/folder_name.h"
#include "platform/exception.h"
#include "platform/text.h"

namespace maildir {

namespace {

constexpr const char* kFailureName = "MaildirConfigError";

// Being [[noreturn]] lets callers use a pointer right after a null check that calls this, and lets
// layoutNamed end without a return value.
[[noreturn]] void fail(std::string_view origin, const std::string& problem) {
  throw platform::Exception(kFailureName, std::string(origin) + ": " + problem);
}

// Only an absolute value is taken from the environment. An unset, empty or relative one, such as
// "data/mail", gives the fallback instead, so the result never depends on the working directory
// through the variable.
std::filesystem::path fromEnvironmentOr(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return platform::expandTilde(fallback);
}

// The ranges are spelled out, so the locale has no say. Each byte of a multi-byte UTF-8 character
// falls outside them, which means a name like "é" is refused, as are "/" and spaces.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == '@';
}

// Reads an optional key of type T; throws when it holds another type.
template <typename T>
std::optional<T> optionalValue(const toml::table& table, std::string_view key,
                               std::string_view where, std::string_view origin) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  // value_exact does no conversion: an integer is not accepted as a double, nor a string as a
  // bool.
  if (const auto value = node->value_exact<T>()) return value;
  std::ostringstream position;
  position << node->source().begin;
  fail(origin, std::string(where) + " \"" + std::string(key) + "\" has the wrong type (at " +
                   position.str() + ")");
}

// Reads an optional number, written with or without a fraction.
std::optional<double> optionalNumber(const toml::table& table, std::string_view key,
                                     std::string_view where, std::string_view origin) {
  // TOML keeps integers and floats apart, so "latitude = 52" would fail the exact double lookup.
  // Integers are converted here; a missing key, a float or a wrong type is left to optionalValue.
  const toml::node* node = table.get(key);
  if (node != nullptr && node->is_integer()) {
    return static_cast<double>(*node->value_exact<std::int64_t>());
  }
  return optionalValue<double>(table, key, where, origin);
}

LocationConfig locationFrom(const toml::table& root, std::string_view origin) {
  LocationConfig location;
  const toml::node* node = root.get("location");
  if (node == nullptr) return location;
  const toml::table* table = node->as_table();
  if (table == nullptr) fail(origin, "\"location\" must be a table ([location])");
  constexpr std::string_view where = "[location]";
  location.useDesktop = optionalValue<bool>(*table, "use_desktop", where, origin).value_or(true);
  location.latitude = optionalNumber(*table, "latitude", where, origin);
  location.longitude = optionalNumber(*table, "longitude", where, origin);
  if (location.latitude.has_value() != location.longitude.has_value()) {
    fail(origin, "[location] needs both latitude and longitude, or neither");
  }
  // The test is written as "not inside the range" because TOML allows nan. Every comparison with
  // nan is false, so nan is refused here, where "< -90 || > 90" would let it through.
  if (location.latitude && !(*location.latitude >= -90 && *location.latitude <= 90)) {
    fail(origin, "[location] latitude must be between -90 and 90");
  }
  if (location.longitude && !(*location.longitude >= -180 && *location.longitude <= 180)) {
    fail(origin, "[location] longitude must be between -180 and 180");
  }
  // Accuracy may stand without a position. Without the key the default of LocationConfig stays.
  if (const auto accuracy = optionalNumber(*table, "accuracy", where, origin)) {
    if (!(*accuracy > 0)) fail(origin, "[location] accuracy must be more than 0 metres");
    location.accuracyMeters = *accuracy;
  }
  return location;
}

// The match is exact and case matters: "Auto" is an unknown layout.
FolderLayout layoutNamed(std::string_view text, std::string_view where, std::string_view origin) {
  if (text == "auto") return FolderLayout::Automatic;
  if (text == "maildir++") return FolderLayout::MaildirPlusPlus;
  if (text == "subdirectories") return FolderLayout::Subdirectories;
  fail(origin, std::string(where) + " has an unknown layout \"" + std::string(text) +
                   "\" (use \"auto\", \"maildir++\" or \"subdirectories\")");
}

std::vector<std::string> trashNames(std::string_view text, FolderLayout layout,
                                    std::string_view where, std::string_view origin) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    // At the last level slash is npos, and substr cuts the huge length down to the rest of the
    // text. "Archive/Trash" gives (0, 7) "Archive", then start 8 and "Trash". Empty levels are
    // kept, so "a//b" becomes "a", "", "b" and the check below sees the gap.
    names.emplace_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const std::string& name : names) {
    if (const auto problem =
            folderComponentProblem(name, layout == FolderLayout::MaildirPlusPlus)) {
      fail(origin, std::string(where) + " has an unusable trash folder \"" + std::string(text) +
                       "\": " + *problem);
    }
  }
  return names;
}

// `number` counts from 1 and identifies the account in messages only until its name has been
// checked; after that the messages quote the name.
AccountConfig accountFrom(const toml::table& table, std::size_t number, std::string_view origin) {
  const std::string where = "account " + std::to_string(number);
  AccountConfig account;
  const auto name = optionalValue<std::string>(table, "name", where, origin);
  if (!name || name->empty()) fail(origin, where + " has no name");
  for (const char c : *name) {
    if (!isNameCharacter(c)) {
      fail(origin, where + " has the name \"" + validUtf8(*name) +
                       "\"; use only letters, digits and . _ - + @");
    }
  }
  account.name = *name;
  const std::string named = "account \"" + account.name + "\"";
  const auto path = optionalValue<std::string>(table, "path", named, origin);
  if (!path || path->empty()) fail(origin, named + " has no path");
  account.path = platform::expandTilde(*path);
  account.displayName = optionalValue<std::string>(table, "display_name", named, origin);
  account.active = optionalValue<bool>(table, "active", named, origin).value_or(true);
  // The layout has to be read before the trash folder, because trashNames checks the names against
  // account.layout. The order of the keys in the file does not matter.
  if (const auto layout = optionalValue<std::string>(table, "layout", named, origin)) {
    account.layout = layoutNamed(*layout, named, origin);
  }
  if (const auto trash = optionalValue<std::string>(table, "trash", named, origin)) {
    account.trash = trashNames(*trash, account.layout, named, origin);
  }
  return account;
}

}  // namespace

std::filesystem::path defaultConfigPath() {
  return fromEnvironmentOr("XDG_CONFIG_HOME", "~/.config") / "quillsort" / "mail.toml";
}

std::filesystem::path defaultIndexPath() {
  return fromEnvironmentOr("XDG_DATA_HOME", "~/.local/share") / "quillsort" / "library.sqlite";
}

MaildirConfig defaultConfig() {
  MaildirConfig config;
  AccountConfig account;
  account.name = "maildir";
  account.displayName = "Maildir";
  account.path = platform::expandTilde("~/Maildir");
  config.accounts.push_back(std::move(account));
  config.indexPath = defaultIndexPath();
  return config;
}

MaildirConfig parseConfig(std::string_view text, std::string_view origin) {
  toml::table root;
  try {
    // The parser's own exception is turned into a platform::Exception, so syntax errors reach the
    // caller in the same form as all the other problems.
    root = toml::parse(text, origin);
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    message << error.description() << " (at " << error.source().begin << ")";
    fail(origin, message.str());
  }
  MaildirConfig config;
  config.indexPath = defaultIndexPath();
  if (const auto index = optionalValue<std::string>(root, "index", "the key", origin)) {
    config.indexPath = platform::expandTilde(*index);
  }
  config.location = locationFrom(root, origin);
  const toml::node* accounts = root.get("account");
  // Text without any account gives an empty list. The ~/Maildir account comes only from
  // defaultConfig().
  if (accounts == nullptr) return config;
  const toml::array* list = accounts->as_array();
  if (list == nullptr) fail(origin, "\"account\" must be a list of tables ([[account]])");
  std::set<std::string> names;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* table = (*list)[i].as_table();
    // An array such as "account = [1]" gets past the check above, so each element is checked as
    // well.
    if (table == nullptr) fail(origin, "\"account\" must be a list of tables ([[account]])");
    AccountConfig account = accountFrom(*table, i + 1, origin);
    // insert() reports false in `second` when the name is already there. The comparison is by
    // bytes, so "Work" and "work" are two accounts.
    if (!names.insert(account.name).second) {
      fail(origin, "the account name \"" + account.name + "\" is used twice");
    }
    config.accounts.push_back(std::move(account));
  }
  return config;
}

MaildirConfig loadConfig(const std::filesystem::path& path) {
  // With an error code these calls report failures through it instead of throwing
  // std::filesystem::filesystem_error, which callers are not told to expect.
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return defaultConfig();
  if (std::filesystem::is_directory(path, error)) fail(path.string(), "is a folder, not a file");
  // A configuration is a few lines; anything this large is not one.
  constexpr std::uintmax_t kMaxConfigBytes = 1024 * 1024;
  // The size is checked before anything is read into memory. Exactly 1048576 bytes still passes.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxConfigBytes)
    fail(path.string(), "cannot read the file (or it is too large)");
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) fail(path.string(), "cannot open the file");
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, which does no harm: str() is then empty, and
  // parseConfig returns a configuration without accounts rather than the default one.
  text << in.rdbuf();
  return parseConfig(text.str(), path.string());
}

}  // namespace maildir
