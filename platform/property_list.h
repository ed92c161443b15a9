#pragma once

// Property-list values and their two file forms (binary version 1.0 and XML). A value is one of
// dictionary, array, string, boolean, integer, real, date or data; dictionaries and arrays nest.
// Values are plain data: copying copies deeply, == compares deeply (type and content), and a
// value takes no locks, so one thread at a time may change it.
//
// Reading accepts both forms and never throws: bytes that are not a property list read as
// nothing. Writing a file replaces it atomically, so a reader sees the old or the new content,
// never a mixture.
//
// What the files can carry (the store is libplist 2.2):
// - Integers are signed 64-bit. A file integer above INT64_MAX (the unsigned 16-byte binary
//   form, or a large XML number) reads as INT64_MAX.
// - Dates keep their full double in the binary form; the XML form has whole seconds. Dates
//   written are clamped to 0001-01-01..9999-12-31 (NaN writes as the epoch).
// - Strings and keys are UTF-8 and end at their first NUL character, read or written (the
//   library's strings are C strings); a binary file with a NUL inside a key reads as nothing.
//   Each invalid UTF-8 sequence in written text becomes U+FFFD.
// - Reading gives nothing for: anything but "bplist00" binary or XML (no JSON or OpenStep),
//   input over 64 MiB, nesting deeper than 512 levels (the root and scalars count as a level),
//   binary files whose shared objects would expand past about one node per input byte, and
//   lists holding types we have no value for (UIDs of keyed archives).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class PlistValue;

using PlistDictionary = std::map<std::string, PlistValue, std::less<>>;
using PlistArray = std::vector<PlistValue>;
using PlistData = std::vector<std::uint8_t>;

// A point in time as seconds since 2001-01-01 00:00:00 UTC, the epoch of the file format.
struct PlistDate {
  double secondsSince2001 = 0;
  friend bool operator==(const PlistDate&, const PlistDate&) = default;
};

class PlistValue {
 public:
  enum class Type { Dictionary, Array, String, Boolean, Integer, Real, Date, Data };

  PlistValue();  // An empty dictionary.
  PlistValue(PlistDictionary value);
  PlistValue(PlistArray value);
  PlistValue(std::string value);
  PlistValue(std::string_view value);
  PlistValue(const char* value);
  PlistValue(bool value);
  PlistValue(std::int64_t value);
  PlistValue(int value);
  PlistValue(double value);
  PlistValue(PlistDate value);
  PlistValue(PlistData value);

  [[nodiscard]] Type type() const;

  // Each accessor gives the value when it has that type, and nothing (or null) otherwise.
  [[nodiscard]] const PlistDictionary* asDictionary() const;
  [[nodiscard]] PlistDictionary* asDictionary();
  [[nodiscard]] const PlistArray* asArray() const;
  [[nodiscard]] PlistArray* asArray();
  [[nodiscard]] const std::string* asString() const;
  [[nodiscard]] std::optional<bool> asBoolean() const;
  [[nodiscard]] std::optional<std::int64_t> asInteger() const;
  [[nodiscard]] std::optional<double> asReal() const;
  [[nodiscard]] std::optional<PlistDate> asDate() const;
  [[nodiscard]] const PlistData* asData() const;

  friend bool operator==(const PlistValue& a, const PlistValue& b);

 private:
  std::variant<PlistDictionary, PlistArray, std::string, bool, std::int64_t, double, PlistDate,
               PlistData>
      m_value;
};

enum class PlistFormat { Binary, Xml };

// Parses a property list in either form. Gives nothing for bytes that hold no property list.
[[nodiscard]] std::optional<PlistValue> parsePlist(std::string_view bytes);

// Reads a file in either form. A missing, unreadable or malformed file, a directory or other
// non-regular file, or one over 64 MiB gives nothing.
[[nodiscard]] std::optional<PlistValue> readPlistFile(const std::string& path);

// Whether the file at `path` holds `value`: the same answer as readPlistFile(path) == value,
// found by comparing the file's content with `value` as it is read, without building a copy.
[[nodiscard]] bool plistFileEquals(const std::string& path, const PlistValue& value);

// Encodes a value. Binary is the version 1.0 form ("bplist00"). Throws platform::Exception
// ("NSInvalidArgumentException") for a value nested deeper than reading accepts.
[[nodiscard]] std::string serializePlist(const PlistValue& value, PlistFormat format);

// Writes the value to `path` in the given form through writeFileAtomically.
// Throws platform::Exception when the file cannot be written.
void writePlistFile(const std::string& path, const PlistValue& value, PlistFormat format);

// Replaces `path` with `bytes`: writes a temporary file in the same folder, flushes it to disk,
// renames it over `path` and flushes the folder. On failure the old file stays as it was, the
// temporary file is removed, and platform::Exception is thrown (name "NSFileWriteUnknownError",
// reason naming the path and the system error). The temporary file is ".<name>.tmp-<unique>",
// created exclusively. A replaced file keeps its permission bits; a new one gets 0666 less the
// umask. `path` itself is replaced, so a symbolic link there is replaced, not followed. Should
// only the final flush of the folder fail, the new content is already in place, and it throws.
void writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace platform
