#include "model/rules_file.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/exception.h"
#include "platform/text.h"

namespace {

// The two parts of the path are kept in the program XOR-ed with a fixed byte and deciphered when
// the path is built. This only keeps the path from showing as a plain string in the binary; it
// is not a secret and protects nothing. Both deliverables use this same code, so they agree.
constexpr char kPathKey = 0x5A;

template <std::size_t N>
struct Enciphered {
  std::array<char, N - 1> bytes{};

  // Enciphers at compile time, so only the enciphered bytes reach the program.
  consteval explicit Enciphered(const char (&plain)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) bytes[i] = static_cast<char>(plain[i] ^ kPathKey);
  }

  [[nodiscard]] std::string decipher() const {
    std::string plain(bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      plain[i] = static_cast<char>(bytes[i] ^ kPathKey);
    return plain;
  }
};

constexpr Enciphered kDirectoryPart("~/.config/quillsort/");
constexpr Enciphered kBaseNamePart("rules");

}  // namespace

std::string rulesFilePath() {
  return platform::expandTilde(kDirectoryPart.decipher() + kBaseNamePart.decipher() + ".plist");
}

std::optional<platform::PlistDictionary> readRulesDictionary(const std::string& path) {
  auto value = platform::readPlistFile(path);
  if (!value) return std::nullopt;
  auto* dictionary = value->asDictionary();
  if (!dictionary) return std::nullopt;
  return std::move(*dictionary);
}

std::shared_ptr<Quillsort> readRules(const std::string& path) {
  auto dictionary = readRulesDictionary(path);
  return Quillsort::withDictionary(dictionary ? &*dictionary : nullptr);
}

bool writeRulesIfChanged(const Quillsort& rules, const std::string& path) {
  auto dictionary = rules.dictionary();
  const platform::PlistValue content(dictionary ? std::move(*dictionary)
                                                : platform::PlistDictionary{});
  // The same test as reading the file's dictionary and comparing, without building it.
  if (platform::plistFileEquals(path, content)) return false;

  const auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      throw platform::Exception("NSFileWriteUnknownError",
                                "cannot create folder " + folder.string() + ": " + error.message());
    }
  }
  // writePlistFile writes a temporary file beside the old one and renames it over, so a reader
  // on the mail side sees the old rules or the new ones, never a part of either.
  platform::writePlistFile(path, content, platform::PlistFormat::Binary);
  return true;
}
