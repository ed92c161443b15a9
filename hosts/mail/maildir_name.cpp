/*
 * Cuts a Maildir file name at its first colon, reads flag letters out of the part behind it and
 * turns them into a flag word; on the way back, letters are sorted and stripped of repeats before
 * they join a unique name again. The parsing and joining functions work on their arguments alone.
 * Making a new name also draws on the clock, a host name read once, a counter shared by the
 * threads and a random generator per thread.
 */
#include "hosts/mail/maildir_name.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

#include "mail/host/mail_library.h"

namespace maildir {

namespace {

std::string hostName() {
  char buffer[256] = {};
  // The last byte is held back from the call, so the zero-filled buffer stays terminated even when
  // a long name fills the rest.
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "localhost";
  std::string out;
  for (const char* c = buffer; *c != '\0'; ++c) {
    switch (*c) {
      case '/':
        out += "\\057";
        break;
      case ':':
        out += "\\072";
        break;
      case ',':
        out += "\\054";
        break;
      default:
        out += *c;
    }
  }
  return out;
}

}  // namespace

FileName parseFileName(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

std::string flagLetters(std::string_view name) {
  const FileName parsed = parseFileName(name);
  if (!parsed.info || !parsed.info->starts_with("2,")) return {};
  return parsed.info->substr(2);
}

std::string normalisedLetters(std::string_view letters) {
  std::string out(letters);
  // std::unique drops only equal neighbours, so the sort has to come first: "SFS" becomes "FSS",
  // then "FS".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string lettersWith(std::string_view letters, char letter, bool set) {
  std::string out(letters);
  std::erase(out, letter);
  if (set) out += letter;
  return normalisedLetters(out);
}

std::string curFileName(std::string_view unique, std::string_view letters) {
  return std::string(unique) + ":2," + normalisedLetters(letters);
}

std::string indexKey(std::string_view unique) {
  std::string out(unique);
  std::size_t at = 0;
  while ((at = out.find(",U=", at)) != std::string::npos) {
    std::size_t end = at + 3;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    // No digits, as in ",U=x", or digits that run into other text leave the part in place, and the
    // search goes on behind it.
    if (end == at + 3 || (end < out.size() && out[end] != ',')) {
      at = end;
      continue;
    }
    // In "a,U=12,S=300" this cuts from 1 up to 6 and leaves "a,S=300". `at` stays put because the
    // text that followed has moved up to it.
    out.erase(at, end - at);
  }
  return out;
}

std::uint32_t flagWord(std::string_view letters) {
  std::uint32_t word = 0;
  if (letters.find(kSeenLetter) != std::string_view::npos) word |= mailhost::message_flags::kRead;
  if (letters.find(kFlaggedLetter) != std::string_view::npos) {
    word |= mailhost::message_flags::kFlagged;
  }
  if (letters.find(kTrashedLetter) != std::string_view::npos) word |= kDeletedFlag;
  return word;
}

std::string newUniqueName() {
  static const std::string host = hostName();
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
  return fmt::format("{}.M{}P{}Q{}R{:016x}.{}", seconds.count(), micros.count(), ::getpid(),
                     ++counter, random(), host);
}

}  // namespace maildir
