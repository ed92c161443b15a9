/*
 * Tests property-list values through their public calls: round trips in both formats, typed
 * equality, limits on input, rejection of malformed bytes, comparison with a file, and atomic
 * writing. One shared sample value feeds the round-trip, write and Python tests, so a change to it
 * must be matched in the Python script. Small builders produce raw binary or XML that the
 * serializer would not write, such as cycles, repeated keys and very deep nesting. Tests that
 * touch the disk each own a fresh temporary folder, which is removed when the test ends.
 */
#include "platform/property_list.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"

namespace platform {

// Readable failure messages.
void PrintTo(const PlistValue& value, std::ostream* out);
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlistValue. It recurses through containers. Keys and strings go through PrintToString, whose
// quotes and escapes keep text distinct from the surrounding braces and commas.
void PrintTo(const PlistValue& value, std::ostream* out) {
  // Each branch dereferences only the accessor that matches type(), since the others give null or
  // an empty optional. A new Type needs its own branch here, because there is no default.
  switch (value.type()) {
    case PlistValue::Type::Dictionary:
      *out << "{";
      for (const auto& [key, item] : *value.asDictionary()) {
        *out << ::testing::PrintToString(key) << ": ";
        PrintTo(item, out);
        *out << ", ";
      }
      *out << "}";
      break;
    case PlistValue::Type::Array:
      *out << "[";
      for (const auto& item : *value.asArray()) {
        PrintTo(item, out);
        *out << ", ";
      }
      *out << "]";
      break;
    case PlistValue::Type::String:
      *out << ::testing::PrintToString(*value.asString());
      break;
    case PlistValue::Type::Boolean:
      *out << (*value.asBoolean() ? "true" : "false");
      break;
    case PlistValue::Type::Integer:
      *out << *value.asInteger();
      break;
    // The word in front keeps values of different types apart in a message: integer 1 prints as 1,
    // the real 1.0 as "real 1" and the date one second after the epoch as "date 1".
    case PlistValue::Type::Real:
      *out << "real " << *value.asReal();
      break;
    case PlistValue::Type::Date:
      *out << "date " << value.asDate()->secondsSince2001;
      break;
    case PlistValue::Type::Data:
      *out << "data " << ::testing::PrintToString(*value.asData());
      break;
  }
}

}  // namespace platform

namespace {

using platform::PlistArray;
using platform::PlistData;
using platform::PlistDate;
using platform::PlistDictionary;
using platform::PlistFormat;
using platform::PlistValue;
namespace fs = std::filesystem;

constexpr PlistFormat kFormats[] = {PlistFormat::Binary, PlistFormat::Xml};

const char* nameOf(PlistFormat format) { return format == PlistFormat::Binary ? "binary" : "XML"; }

// Owns a uniquely named folder for one test and deletes it with everything inside on destruction,
// including when a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "plist-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // pattern holds the real folder name only after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code error;
    // The error_code overload reports failure without a filesystem_error, which must not escape a
    // destructor.
    fs::remove_all(m_path, error);
  }
  // A copy would name the same folder, and the first of the two to be destroyed would delete it
  // under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string file(const std::string& name) const { return (m_path / name).string(); }
  // Lists every name in the folder, dot files included, so a leftover ".settings.plist.tmp-..."
  // shows up in the comparisons.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_path)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path m_path;
};

// A file that cannot be opened also gives "", so a test that expects empty content needs another
// check that the file exists.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Truncates an existing file. The stream is a temporary that is destroyed at the end of the
// statement, so the bytes are flushed and closed before the caller reads the path.
void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Mirrors EXPECTED in testdata/plist_interop.py.
PlistValue expectedInteropValue() {
  // Each literal picks the stored type through its constructor: 42 becomes an Integer, 3.25 a
  // Real. Both dates are whole seconds so that XML loses nothing, and -0.1 has no exact binary
  // fraction, so the XML text must carry enough digits to give back the same double.
  return PlistDictionary{
      {"string", "Gr\u00fc\u00dfe, \u4e16\u754c \U0001f389 <&>"},
      {"empty string", ""},
      {"true", true},
      {"false", false},
      {"integer", 42},
      {"negative", -7},
      {"largest", std::numeric_limits<std::int64_t>::max()},
      {"smallest", std::numeric_limits<std::int64_t>::min()},
      {"real", 3.25},
      {"negative real", -0.1},
      {"date", PlistDate{636527167}},        // 2021-03-04T05:06:07Z
      {"old date", PlistDate{-3187296000}},  // 1900-01-01T00:00:00Z
      {"data", PlistData{0, 1, 2, 254, 255, 'q', 'u', 'i', 'l', 'l'}},
      {"empty data", PlistData{}},
      {"array", PlistArray{1, "two", PlistArray{3.5, PlistDictionary{{"nested", true}}},
                           PlistDictionary{}, PlistArray{}}},
      {"dictionary",
       PlistDictionary{{"inner", PlistDictionary{{"deep", PlistArray{PlistData{0x7f}, "x"}}}}}},
  };
}

TEST(PropertyList, NestedValueRoundTripsThroughBothForms) {
  PlistValue value = expectedInteropValue();
  // Sub-second and far dates survive the binary form only; XML keeps whole seconds.
  PlistValue binaryOnly = value;
  (*binaryOnly.asDictionary())["precise date"] = PlistDate{-1.25e10 + 0.5};
  for (const auto format : kFormats) {
    SCOPED_TRACE(nameOf(format));
    const auto& input = format == PlistFormat::Binary ? binaryOnly : value;
    const std::string bytes = platform::serializePlist(input, format);
    // One comparison covers both directions: binary output must start with the magic, and XML
    // output must not.
    EXPECT_EQ(bytes.starts_with("bplist00"), format == PlistFormat::Binary);
    // parsePlist returns an optional, and an empty one never equals a value, so a failed parse
    // fails here too.
    EXPECT_EQ(platform::parsePlist(bytes), input);
  }
  // A lone scalar is a property list too.
  for (const PlistValue& scalar : {PlistValue(5), PlistValue("s"), PlistValue(PlistDate{60})}) {
    EXPECT_EQ(platform::parsePlist(platform::serializePlist(scalar, PlistFormat::Binary)), scalar);
  }
}

TEST(PropertyList, EqualityIsDeepAndTyped) {
  struct Case {
    PlistValue a, b;
    bool equal;
  };
  // Many pairs hold the same number or text under different types, such as 1, true, 1.0 and a date
  // of 1 second. They would pass as equal if the comparison converted between types.
  const Case cases[] = {
      {PlistValue(1), PlistValue(true), false},
      {PlistValue(1), PlistValue(1.0), false},
      {PlistValue(true), PlistValue(1.0), false},
      {PlistValue(1), PlistValue(std::int64_t{1}), true},
      {PlistValue(PlistDate{1}), PlistValue(1.0), false},
      {PlistValue("a"), PlistValue(PlistData{'a'}), false},
      {PlistValue(PlistArray{}), PlistValue(PlistDictionary{}), false},
      {PlistValue(), PlistValue(PlistDictionary{}), true},
      {PlistValue(PlistArray{1, 2}), PlistValue(PlistArray{2, 1}), false},
      {PlistValue(PlistDictionary{{"k", PlistArray{"x"}}}),
       PlistValue(PlistDictionary{{"k", PlistArray{"x"}}}), true},
      {PlistValue(PlistDictionary{{"k", PlistArray{"x"}}}),
       PlistValue(PlistDictionary{{"k", PlistArray{"y"}}}), false},
      {PlistValue(PlistDictionary{{"k", 1}}), PlistValue(PlistDictionary{{"j", 1}}), false},
  };
  // Both orders are checked so that an equality that looks only at the left operand's type or keys
  // is caught.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  EXPECT_EQ(PlistValue(7).asInteger(), 7);
  // Accessors do not convert: an Integer 7 gives nothing as a real, although 7.0 would be exact.
  EXPECT_EQ(PlistValue(7).asReal(), std::nullopt);
  EXPECT_EQ(PlistValue(true).asInteger(), std::nullopt);
  EXPECT_EQ(PlistValue(7).type(), PlistValue::Type::Integer);
  // Guards the const char* constructor. Without it a literal would turn into a Boolean, because
  // the built-in pointer-to-bool conversion wins over the user-defined one to std::string.
  EXPECT_EQ(PlistValue("x").type(), PlistValue::Type::String);
}

TEST(PropertyList, FileIntegersAndTextAreNormalised) {
  // An unsigned integer above INT64_MAX clamps; a negative one stays negative.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>"
      "<integer>18446744073709551615</integer><integer>-1</integer></array></plist>";
  // 18446744073709551615 is 2^64 - 1, which has the same 64 bits as -1. The reader must therefore
  // use the sign as well as the bits to clamp the first and keep the second.
  EXPECT_EQ(platform::parsePlist(xml),
            PlistValue(PlistArray{std::numeric_limits<std::int64_t>::max(), -1}));
  // Written text is cut at NUL and invalid UTF-8 is replaced.
  const PlistValue odd(PlistArray{std::string("ab\0cd", 5), std::string("x\xff")});
  for (const auto format : kFormats) {
    EXPECT_EQ(platform::parsePlist(platform::serializePlist(odd, format)),
              PlistValue(PlistArray{"ab", "x\uFFFD"}))
        << nameOf(format);
  }
}

// Writes all opening tags, then all closing ones, so the elements nest instead of standing side by
// side: two levels of array give <array><array></array></array>.
std::string nested(int levels, const char* open, const char* close) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  for (int i = 0; i < levels; ++i) text += open;
  for (int i = 0; i < levels; ++i) text += close;
  return text + "</plist>";
}

// Arrays each holding the next, as a binary list of one-byte references and offsets would not
// fit: use 4-byte ones.
std::string nestedBinary(std::uint32_t levels) {
  std::string bytes = "bplist00";
  std::vector<std::uint32_t> offsets;
  // Appends the low bytes of a number, most significant first, as the binary form requires: be(13,
  // 4) adds 00 00 00 0D.
  const auto be = [&](std::uint64_t value, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>(value >> shift));
    }
  };
  // Object i refers to object i + 1, and the last is an empty array. A linked object takes 5
  // bytes, a marker and a 4-byte reference, so three levels start at offsets 8, 13 and 18, and the
  // offset table follows at 19.
  for (std::uint32_t i = 0; i < levels; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    if (i + 1 < levels) {
      bytes.push_back(static_cast<char>(0xA1));
      be(i + 1, 4);
    } else {
      bytes.push_back(static_cast<char>(0xA0));
    }
  }
  const std::size_t table = bytes.size();
  for (const auto offset : offsets) be(offset, 4);
  bytes.append(6, '\0');
  // From here the trailer gives the size of an offset, then the size of a reference, the number of
  // objects, the index of the root object and the position of the table. The six zero bytes before
  // it complete the 32-byte trailer.
  bytes.push_back(4);
  bytes.push_back(4);
  be(levels, 8);
  be(0, 8);
  be(table, 8);
  return bytes;
}

TEST(PropertyList, NestingIsBounded) {
  EXPECT_TRUE(platform::parsePlist(nested(100, "<array>", "</array>")));
  EXPECT_TRUE(platform::parsePlist(nestedBinary(100)));
  EXPECT_FALSE(platform::parsePlist(nested(200000, "<array>", "</array>")));
  EXPECT_FALSE(platform::parsePlist(nested(200000, "<dict><key>k</key>", "</dict>")));
  // This input is about 1.8 MB, far below the 64 MiB limit, so its size is not the reason for the
  // rejection.
  EXPECT_FALSE(platform::parsePlist(nestedBinary(200000)));

  PlistValue deep = PlistArray{};
  // Wraps the empty array 600 times, which makes 601 levels against the limit of 512.
  for (int i = 0; i < 600; ++i) deep = PlistArray{std::move(deep)};
  EXPECT_THROW((void)platform::serializePlist(deep, PlistFormat::Binary), platform::Exception);
}

// A binary list of one object, with one-byte offsets.
std::string loneBinaryObject(std::string_view object) {
  std::string bytes = "bplist00" + std::string(object);
  // The single table entry: the object starts at 8, right after the magic. For the two bytes 10 05
  // the table itself is then at offset 10.
  bytes.push_back(8);
  bytes.append(6, '\0');
  bytes += "\x01\x01";
  // The list needs one common element type, hence the spelled-out std::uint64_t beside the size.
  for (const std::uint64_t field : {std::uint64_t{1}, std::uint64_t{0}, 8 + object.size()}) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(field >> shift));
  }
  return bytes;
}

TEST(PropertyList, MalformedInputsReadAsNothing) {
  // Shows that the hand-built wrapper parses with an ordinary integer inside, so the UID case
  // below fails because of its object and not its framing.
  ASSERT_EQ(platform::parsePlist(loneBinaryObject("\x10\x05")), PlistValue(5));

  const std::string binary = platform::serializePlist(expectedInteropValue(), PlistFormat::Binary);
  const std::string xml = platform::serializePlist(expectedInteropValue(), PlistFormat::Xml);
  // A binary list whose only array refers to itself.
  std::string cycle = nestedBinary(1);
  cycle[8] = static_cast<char>(0xA1);
  // Four zero bytes form a reference to object 0, the array that holds them. They push the table
  // from offset 9 to 13.
  cycle.insert(9, std::string(4, '\0'));
  cycle[cycle.size() - 1] = static_cast<char>(13);  // Table moved by the 4 inserted bytes.
  // The table entry must still say 8, as the array itself did not move.
  cycle.replace(13, 4, std::string("\0\0\0\x08", 4));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"garbage", "this is not a property list \x01\x02\xff"},
      {"magic only", "bplist00"},
      {"truncated binary", binary.substr(0, binary.size() / 2)},
      {"binary without trailer", binary.substr(0, binary.size() - 1)},
      {"truncated XML", xml.substr(0, xml.size() / 2)},
      {"XML without plist", "<?xml version=\"1.0\"?><html></html>"},
      {"JSON", "{\"a\": 1}"},
      {"OpenStep", "{ a = 1; }"},
      {"cycle", cycle},
      {"keyed archive UID", loneBinaryObject("\x80\x01")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::parsePlist(c.bytes), std::nullopt) << c.name;
  }

  // A NUL inside a binary key would trip an assertion in libplist: nothing. Inside a string
  // value it ends the string, as libplist's strings are C strings.
  const auto withNul = [](const PlistValue& value) {
    std::string bytes = platform::serializePlist(value, PlistFormat::Binary);
    // Overwrites the X without changing the length, so the offsets and length markers in the file
    // stay valid.
    bytes[bytes.find("aXb") + 1] = '\0';
    return bytes;
  };
  EXPECT_EQ(platform::parsePlist(withNul(PlistDictionary{{"aXb", 1}})), std::nullopt);
  EXPECT_EQ(platform::parsePlist(withNul(PlistDictionary{{"k", "aXb"}})),
            PlistValue(PlistDictionary{{"k", "a"}}));
  // So does U+0000 inside a UTF-16 string (found by fuzzing: it was read with the NUL and the
  // text after it, which writing then cut).
  std::string utf16 =
      platform::serializePlist(PlistDictionary{{"k", "\u00e4Xb"}}, PlistFormat::Binary);
  // The ä makes the writer use UTF-16, where X is the byte pair 00 58. Zeroing the pair gives
  // U+0000 and again keeps the length.
  utf16.replace(utf16.find(std::string("\0X", 2)), 2, std::string(2, '\0'));
  EXPECT_EQ(platform::parsePlist(utf16), PlistValue(PlistDictionary{{"k", "\u00e4"}}));
  // Every prefix of a binary list is rejected or read, never a crash.
  for (std::size_t length = 0; length < binary.size(); length += 7) {
    (void)platform::parsePlist(std::string_view(binary).substr(0, length));
  }

  TempDir dir;
  put(dir.file("garbage.plist"), "garbage");
  // Losing 10 bytes cuts into the 32-byte trailer, so the table's position is gone.
  put(dir.file("truncated.plist"), binary.substr(0, binary.size() - 10));
  put(dir.file("empty.plist"), "");
  fs::create_directory(dir.file("folder.plist"));
  for (const char* name : {"garbage.plist", "truncated.plist", "empty.plist", "folder.plist",
                           "missing.plist", "missing/deeper.plist"}) {
    EXPECT_EQ(platform::readPlistFile(dir.file(name)), std::nullopt) << name;
  }
  // A device opens without error and reads as empty, unlike the missing paths above.
  EXPECT_EQ(platform::readPlistFile("/dev/null"), std::nullopt);
}

// plistFileEquals must answer exactly as reading the file and comparing would, also for files
// it cannot walk in step with the value: keys out of order, a key given twice (the last one
// counts), scalars that reading normalises, and files that do not read at all.
TEST(PropertyList, FileComparisonAgreesWithReadingTheFile) {
  const PlistValue rules = PlistDictionary{
      {"enabled", true},
      {"rules", PlistArray{PlistDictionary{{"name", "Invoices"}, {"count", 3}}}},
  };
  const auto xml = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
           "</plist>";
  };
  // The keys here are already in sorted order, as in std::map, so the out-of-order case disturbs
  // only the outer dictionary.
  const std::string rule =
      "<array><dict><key>count</key><integer>3</integer><key>name</key><string>Invoices</string>"
      "</dict></array>";
  // A binary list of one dictionary that gives the key "enabled" twice, with these values; the
  // binary reader keeps both entries.
  const auto repeatedKey = [](bool first, bool last) {
    std::string bytes = "bplist00";
    bytes += "\xD2\x01\x01\x02\x03";  // Object 0: a dictionary, keys 1 and 1, values 2 and 3.
    // The literal is split because a hex escape takes every hex digit that follows, and the "e" of
    // "enabled" would become part of it.
    bytes +=
        "\x57"
        "enabled";                     // Object 1 at offset 13.
    bytes += first ? '\x09' : '\x08';  // Object 2 at offset 21: true or false.
    bytes += last ? '\x09' : '\x08';   // Object 3 at offset 22.
    bytes += "\x08\x0D\x15\x16";       // The offset table, at 23.
    bytes += std::string(6, '\0') + "\x01\x01";
    for (const std::uint64_t field : {4, 0, 23}) {  // Objects, top object, table offset.
      for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(field >> shift);
    }
    return bytes;
  };
  // Copies are deep, so editing this one leaves the original rules as they were for the other
  // cases.
  auto renamed = rules;
  (*(*renamed.asDictionary())["rules"].asArray())[0].asDictionary()->at("name") = "Bills";
  auto extraKey = rules;
  extraKey.asDictionary()->emplace("extra", "x");
  auto missingKey = rules;
  missingKey.asDictionary()->erase("enabled");
  // The expected answer is written out for each case. In the NUL case the file reads as "a" while
  // the value still holds three characters, so they differ, even though writing that value would
  // store just "a".
  const struct {
    const char* name;
    std::string file;
    PlistValue value;
    bool equal;
  } cases[] = {
      {"same, binary", serializePlist(rules, PlistFormat::Binary), rules, true},
      {"same, XML", serializePlist(rules, PlistFormat::Xml), rules, true},
      {"a nested text differs", serializePlist(rules, PlistFormat::Binary), renamed, false},
      {"the value has a key more", serializePlist(rules, PlistFormat::Binary), extraKey, false},
      {"the value has a key fewer", serializePlist(rules, PlistFormat::Binary), missingKey, false},
      {"keys out of order",
       xml("<dict><key>rules</key>" + rule + "<key>enabled</key><true/></dict>"), rules, true},
      {"a key given twice, the last matching", repeatedKey(false, true),
       PlistDictionary{{"enabled", true}}, true},
      {"a key given twice, the first matching", repeatedKey(true, false),
       PlistDictionary{{"enabled", true}}, false},
      {"an integer where the value has a boolean",
       xml("<dict><key>enabled</key><integer>1</integer><key>rules</key>" + rule + "</dict>"),
       rules, false},
      {"text read up to its NUL", xml("<string>a</string>"), PlistValue(std::string("a\0b", 3)),
       false},
      {"an array longer than the value's",
       xml("<array><string>a</string><string>b</string>"
           "</array>"),
       PlistArray{"a"}, false},
      {"the root is an array", xml(rule), rules, false},
      {"not a property list", "garbage", rules, false},
  };
  TempDir dir;
  const std::string path = dir.file("compare.plist");
  for (const auto& c : cases) {
    put(path, c.file);
    // Both calls are held to the same literal answer, so a mistake they share is caught as well as
    // a disagreement.
    EXPECT_EQ(platform::plistFileEquals(path, c.value), c.equal) << c.name;
    EXPECT_EQ(platform::readPlistFile(path) == c.value, c.equal) << c.name;
  }
  // A file that reads as nothing is not the same as one that holds an empty dictionary.
  EXPECT_FALSE(platform::plistFileEquals(dir.file("missing.plist"), PlistDictionary{}));
}

TEST(PropertyList, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("settings.plist");
  platform::writeFileAtomically(path, "first");
  EXPECT_EQ(contents(path), "first");
  ::chmod(path.c_str(), 0640);
  platform::writeFileAtomically(path, "second, longer");
  EXPECT_EQ(contents(path), "second, longer");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // With the common umask of 022 a new file would get 0644, so 0640 shows that the mode was
  // carried over.
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // The replaced file's mode is kept.
  platform::writeFileAtomically(path, "");
  EXPECT_EQ(contents(path), "");
  // Proves that the empty file really exists, which the empty content above cannot, and that no
  // temporary file remains.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"settings.plist"});

  // The second pass writes XML over the binary file, so the format on disk changes under the same
  // path.
  for (const auto format : kFormats) {
    platform::writePlistFile(path, expectedInteropValue(), format);
    EXPECT_EQ(platform::readPlistFile(path), expectedInteropValue()) << nameOf(format);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"settings.plist"});
}

TEST(PropertyList, FailedWriteThrowsAndKeepsTheOldFile) {
  TempDir dir;
  const std::string old = dir.file("old.plist");
  platform::writeFileAtomically(old, "old content");
  fs::create_directory(dir.file("folder"));
  // Content in the folder lets the test notice a write that removed or emptied the folder to make
  // room for the file.
  put(dir.file("folder/inside"), "kept");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing folder", dir.file("missing/new.plist")},
      {"parent is a regular file", old + "/new.plist"},
      {"target is a folder", dir.file("folder")},
  };
  for (const auto& c : cases) {
    try {
      platform::writePlistFile(c.path, PlistValue("new"), PlistFormat::Binary);
      // Without this a write that silently succeeds would pass, as the checks sit in the catch
      // block.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const platform::Exception& error) {
      EXPECT_EQ(error.name(), "NSFileWriteUnknownError") << c.name;
      EXPECT_NE(error.reason().find(c.path), std::string::npos) << error.reason();
    }
  }
  EXPECT_EQ(contents(old), "old content");
  EXPECT_EQ(contents(dir.file("folder/inside")), "kept");
  // The folder target has a usable parent, where a temporary file could be created and left
  // behind. This listing would show it.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "old.plist"}));
  EXPECT_EQ(fs::directory_iterator(dir.file("folder"))->path().filename(), "inside");
}

// plistlib (Python's standard library) is the independent implementation.
TEST(PropertyList, InteroperatesWithPythonPlistlib) {
  // Runs an empty program first, so a machine without Python skips the test instead of failing it.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string script =
      std::string(QUILLSORT_SOURCE_DIR) + "/platform/testdata/plist_interop.py";
  TempDir dir;
  const std::string base = "python3 '" + script + "' ";
  // An empty name gives the folder's own path with a trailing slash, where the script puts its two
  // files. The single quotes keep a path with spaces as one shell argument.
  ASSERT_EQ(std::system((base + "write '" + dir.file("") + "'").c_str()), 0);
  for (const char* name : {"python.bin", "python.xml"}) {
    EXPECT_EQ(platform::readPlistFile(dir.file(name)), expectedInteropValue()) << name;
  }
  platform::writePlistFile(dir.file("ours.bin"), expectedInteropValue(), PlistFormat::Binary);
  platform::writePlistFile(dir.file("ours.xml"), expectedInteropValue(), PlistFormat::Xml);
  // The script does this comparison itself and reports through its exit status, so its own
  // expected value must agree with the one here.
  EXPECT_EQ(
      std::system(
          (base + "check '" + dir.file("ours.bin") + "' '" + dir.file("ours.xml") + "'").c_str()),
      0);
}

}  // namespace
