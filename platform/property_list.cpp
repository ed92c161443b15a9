#include "platform/property_list.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Values

PlistValue::PlistValue() : m_value(PlistDictionary{}) {}
PlistValue::PlistValue(PlistDictionary value) : m_value(std::move(value)) {}
PlistValue::PlistValue(PlistArray value) : m_value(std::move(value)) {}
PlistValue::PlistValue(std::string value) : m_value(std::move(value)) {}
PlistValue::PlistValue(std::string_view value) : m_value(std::string(value)) {}
PlistValue::PlistValue(const char* value) : m_value(std::string(value ? value : "")) {}
PlistValue::PlistValue(bool value) : m_value(value) {}
PlistValue::PlistValue(std::int64_t value) : m_value(value) {}
PlistValue::PlistValue(int value) : m_value(static_cast<std::int64_t>(value)) {}
PlistValue::PlistValue(double value) : m_value(value) {}
PlistValue::PlistValue(PlistDate value) : m_value(value) {}
PlistValue::PlistValue(PlistData value) : m_value(std::move(value)) {}

PlistValue::Type PlistValue::type() const { return static_cast<Type>(m_value.index()); }

const PlistDictionary* PlistValue::asDictionary() const {
  return std::get_if<PlistDictionary>(&m_value);
}
PlistDictionary* PlistValue::asDictionary() { return std::get_if<PlistDictionary>(&m_value); }
const PlistArray* PlistValue::asArray() const { return std::get_if<PlistArray>(&m_value); }
PlistArray* PlistValue::asArray() { return std::get_if<PlistArray>(&m_value); }
const std::string* PlistValue::asString() const { return std::get_if<std::string>(&m_value); }

std::optional<bool> PlistValue::asBoolean() const {
  if (const auto* value = std::get_if<bool>(&m_value)) return *value;
  return std::nullopt;
}
std::optional<std::int64_t> PlistValue::asInteger() const {
  if (const auto* value = std::get_if<std::int64_t>(&m_value)) return *value;
  return std::nullopt;
}
std::optional<double> PlistValue::asReal() const {
  if (const auto* value = std::get_if<double>(&m_value)) return *value;
  return std::nullopt;
}
std::optional<PlistDate> PlistValue::asDate() const {
  if (const auto* value = std::get_if<PlistDate>(&m_value)) return *value;
  return std::nullopt;
}
const PlistData* PlistValue::asData() const { return std::get_if<PlistData>(&m_value); }

bool operator==(const PlistValue& a, const PlistValue& b) { return a.m_value == b.m_value; }

namespace {

// ---------------------------------------------------------------------------------------------
// Limits

constexpr std::size_t kMaxDepth = 512;  // Containers within containers, the root counting 1.
constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

// The oldest and newest date written: 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr double kEarliestDate = -63113904000.0;
constexpr double kLatestDate = 252423993599.0;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, PlistFree>;

// ---------------------------------------------------------------------------------------------
// Guards run before libplist sees the bytes: its parser and plist_free recurse once per level,
// so a hostile file tens of thousands of levels deep would overflow the stack inside libplist.

std::uint64_t readBigEndian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Walks the object graph of a binary property list without building it. Accepts only when the
// structure is sound enough to walk, there is no cycle, no path is deeper than kMaxDepth and
// the tree libplist would build (which copies a shared object once per reference) stays
// within a budget proportional to the input.
bool binaryStructureIsSafe(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kTrailer = 32;
  if (size < kHeader + kTrailer + 1) return false;
  const unsigned char* trailer = data + size - kTrailer;
  const std::size_t offsetSize = trailer[6];
  const std::size_t refSize = trailer[7];
  const std::uint64_t objectCount = readBigEndian(trailer + 8, 8);
  const std::uint64_t topObject = readBigEndian(trailer + 16, 8);
  const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
  const std::size_t objectsEnd = size - kTrailer;
  if (objectCount == 0 || topObject >= objectCount) return false;
  if (tableOffset < kHeader || tableOffset > objectsEnd) return false;
  if (objectCount > (objectsEnd - tableOffset) / offsetSize) return false;

  const auto offsetOf = [&](std::uint64_t object) -> std::optional<std::size_t> {
    const std::uint64_t offset =
        readBigEndian(data + tableOffset + object * offsetSize, offsetSize);
    if (offset < kHeader || offset >= tableOffset) return std::nullopt;
    return static_cast<std::size_t>(offset);
  };

  // The references of a container object, as (first reference position, count); count 0 and
  // position 0 for a leaf. nullopt when the object does not fit.
  struct Refs {
    std::size_t position = 0;
    std::uint64_t count = 0;
    bool dictionary = false;  // The first half of the references are keys.
  };
  // The count of a string or container object and where its content starts.
  const auto lengthOf =
      [&](std::size_t offset) -> std::optional<std::pair<std::size_t, std::uint64_t>> {
    std::size_t position = offset + 1;
    std::uint64_t count = data[offset] & 0x0F;
    if (count == 0x0F) {
      if (position >= tableOffset || (data[position] >> 4) != 0x1) return std::nullopt;
      const std::size_t intSize = std::size_t{1} << (data[position] & 0x0F);
      if (intSize > 8 || position + 1 + intSize > tableOffset) return std::nullopt;
      count = readBigEndian(data + position + 1, intSize);
      position += 1 + intSize;
    }
    return std::pair{position, count};
  };
  // libplist (built with assertions) aborts on a dictionary key holding a NUL character.
  const auto keyIsSafe = [&](std::uint64_t object) {
    const auto offset = offsetOf(object);
    if (!offset) return false;
    const unsigned kind = data[*offset] >> 4;
    if (kind != 0x5 && kind != 0x6) return false;
    const auto length = lengthOf(*offset);
    if (!length) return false;
    const auto [position, count] = *length;
    const std::uint64_t unit = kind == 0x5 ? 1 : 2;
    if (count > (tableOffset - position) / unit) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      const unsigned char* at = data + position + i * unit;
      if (at[0] == 0 && (unit == 1 || at[1] == 0)) return false;
    }
    return true;
  };
  const auto refsOf = [&](std::uint64_t object) -> std::optional<Refs> {
    const auto offset = offsetOf(object);
    if (!offset) return std::nullopt;
    const unsigned kind = data[*offset] >> 4;
    if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) return Refs{};
    const auto length = lengthOf(*offset);
    if (!length) return std::nullopt;
    auto [position, count] = *length;
    if (kind == 0xD) {
      if (count > std::numeric_limits<std::uint64_t>::max() / 2) return std::nullopt;
      count *= 2;
    }
    if (count > (tableOffset - position) / refSize) return std::nullopt;
    return Refs{position, count, kind == 0xD};
  };

  enum class State : unsigned char { Unvisited, Open, Done };
  std::vector<State> state(objectCount, State::Unvisited);
  std::vector<std::uint32_t> height(objectCount, 0);    // Levels below and including the object.
  std::vector<std::uint64_t> expanded(objectCount, 0);  // Nodes libplist would build for it.
  // Without shared containers every node comes from one reference, so size bounds the count.
  const std::uint64_t budget = static_cast<std::uint64_t>(size) + 1024;

  struct Frame {
    std::uint64_t object;
    Refs refs;
    std::uint64_t next = 0;
  };
  std::vector<Frame> stack;
  const auto open = [&](std::uint64_t object) {
    const auto refs = refsOf(object);
    if (!refs) return false;
    state[object] = State::Open;
    height[object] = 1;
    expanded[object] = 1;
    stack.push_back(Frame{object, *refs});
    return stack.size() <= kMaxDepth;
  };
  if (!open(topObject)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.refs.count) {
      state[frame.object] = State::Done;
      const std::uint64_t finished = frame.object;
      stack.pop_back();
      if (!stack.empty()) {
        const std::uint64_t parent = stack.back().object;
        height[parent] = std::max(height[parent], height[finished] + 1);
        expanded[parent] += expanded[finished];
        if (expanded[parent] > budget) return false;
      }
      continue;
    }
    const std::uint64_t child =
        readBigEndian(data + frame.refs.position + frame.next * refSize, refSize);
    const bool isKey = frame.refs.dictionary && frame.next < frame.refs.count / 2;
    ++frame.next;
    if (child >= objectCount) return false;
    if (isKey && !keyIsSafe(child)) return false;
    switch (state[child]) {
      case State::Open:
        return false;  // A cycle.
      case State::Done: {
        if (stack.size() + height[child] > kMaxDepth) return false;
        const std::uint64_t parent = frame.object;
        height[parent] = std::max(height[parent], height[child] + 1);
        expanded[parent] += expanded[child];
        if (expanded[parent] > budget) return false;
        break;
      }
      case State::Unvisited:
        if (!open(child)) return false;
        break;
    }
  }
  return true;
}

// Bounds the element nesting of an XML document. Errs towards counting too deep: an opening
// tag always counts, a closing one only outside comments, CDATA sections and declarations.
bool xmlNestingIsSafe(std::string_view text) {
  std::size_t depth = 0;
  std::size_t i = 0;
  const auto skipPast = [&](std::string_view end) {
    const auto found = text.find(end, i);
    i = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i += 4;
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i += 9;
      skipPast("]]>");
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      i += 2;
      skipPast(">");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      i += 2;
      skipPast(">");
    } else {
      const auto close = text.find('>', i + 1);
      if (close == std::string_view::npos) return true;  // libplist rejects the rest anyway.
      if (text[close - 1] != '/' && ++depth > kMaxDepth + 1) return false;  // +1: <plist>.
      i = close + 1;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// libplist 2.2 quirks. Its integers are unsigned 64-bit with a hidden "16-byte" flag marking
// values above INT64_MAX, and its date accessors squeeze the stored double into int32 seconds.
// The binary encoding of a single node exposes both exactly.

std::string binaryOf(plist_t node) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  std::string result = bytes ? std::string(bytes, length) : std::string();
  if (bytes) plist_to_bin_free(bytes);
  return result;
}

// The offset of the one object in the binary form of a lone scalar: just after "bplist00".
constexpr std::size_t kLoneObject = 8;

std::int64_t integerOf(plist_t node) {
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value);
  }
  // Either a negative number (two's complement, 8-byte form) or an unsigned one above
  // INT64_MAX (16-byte form, marker 0x14). The latter is clamped.
  const std::string binary = binaryOf(node);
  if (binary.size() > kLoneObject && static_cast<unsigned char>(binary[kLoneObject]) == 0x14) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(value);
}

double dateOf(plist_t node) {
  const std::string binary = binaryOf(node);
  if (binary.size() >= kLoneObject + 9 && static_cast<unsigned char>(binary[kLoneObject]) == 0x33) {
    const auto bits =
        readBigEndian(reinterpret_cast<const unsigned char*>(binary.data()) + kLoneObject + 1, 8);
    return std::bit_cast<double>(bits);
  }
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
  plist_get_date_val(node, &seconds, &microseconds);
  return seconds + microseconds / 1e6;
}

// Builds a date node holding `seconds` exactly, by parsing a one-object binary list; the
// int32 constructor would cut dates before 1933 or after 2069.
plist_t newDate(double seconds) {
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, kEarliestDate, kLatestDate);
  std::string bytes = "bplist00";
  bytes.push_back(static_cast<char>(0x33));
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(bits >> shift));
  bytes.push_back(static_cast<char>(kLoneObject));          // Offset table: one 1-byte entry.
  const std::uint64_t trailer[] = {1, 0, kLoneObject + 9};  // Objects, top, table offset.
  bytes.append(6, '\0');
  bytes.push_back(1);  // Offset size.
  bytes.push_back(1);  // Reference size.
  for (const std::uint64_t field : trailer) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(field >> shift));
  }
  plist_t node = nullptr;
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
  if (node && plist_get_node_type(node) == PLIST_DATE) return node;
  if (node) plist_free(node);
  return plist_new_date(static_cast<std::int32_t>(std::clamp(seconds, -2147483648.0, 2147483647.0)),
                        0);
}

// The length of the valid UTF-8 sequence at `i` (a NUL counts as valid); 0 when the bytes there
// are not one.
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[i];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0)
    length = 2, minimum = 0x80;
  else if ((lead & 0xF0) == 0xE0)
    length = 3, minimum = 0x800;
  else if ((lead & 0xF8) == 0xF0)
    length = 4, minimum = 0x10000;
  if (length == 0 || i + length > text.size()) return 0;
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((bytes[i + k] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (bytes[i + k] & 0x3F);
  }
  const bool valid = code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  return valid ? length : 0;
}

// Text handed to libplist: cut at the first NUL (its strings are C strings) and with each
// invalid UTF-8 sequence replaced by U+FFFD, so both forms stay readable elsewhere.
std::string cleanText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t length = validSequenceLength(text, i)) {
      result.append(text.substr(i, length));
      i += length;
    } else {
      result.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return result;
}

// `text` as libplist takes it (see cleanText). Most text needs no change and is handed over
// as it is; otherwise the cleaned copy is kept in `scratch`, which must outlive the pointer.
const char* textForLibplist(const std::string& text, std::string& scratch) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = text[i] == '\0' ? 0 : validSequenceLength(text, i);
    if (length == 0) {
      scratch = cleanText(text);
      return scratch.c_str();
    }
    i += length;
  }
  return text.c_str();
}

// ---------------------------------------------------------------------------------------------
// Conversion

// The text of a string node, cut at its first NUL as written text is: a UTF-16 string of a
// binary list can hold U+0000, which would otherwise be read but never written back.
std::string_view textOf(plist_t node) {
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  const std::string_view whole = text ? std::string_view(text, length) : std::string_view();
  return whole.substr(0, whole.find('\0'));
}

// Converts `node` and everything below it into `out`, in one pass over libplist's nodes:
// containers are filled in place, so no value is built twice or moved up the levels. Returns
// false when something inside has no value of ours; `out` then holds a part of the list.
bool convertNode(plist_t node, std::size_t depth, PlistValue& out) {
  if (!node || depth > kMaxDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      out = PlistValue(PlistDictionary{});
      PlistDictionary& dictionary = *out.asDictionary();
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      if (!iterator) return false;
      bool ok = true;
      while (ok) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (!item || !key) {
          ok = item == nullptr;
          std::free(key);
          break;
        }
        // Files we write keep their keys sorted, so the hint at the end makes each insertion
        // constant time; other orders still land in place. A key given twice keeps its last
        // value.
        auto entry = dictionary.try_emplace(dictionary.end(), std::string(key));
        std::free(key);
        ok = convertNode(item, depth + 1, entry->second);
      }
      std::free(iterator);
      return ok;
    }
    case PLIST_ARRAY: {
      // Walk with an iterator: libplist finds an element by index by walking the list from its
      // start when the array came from the binary reader, so indexing would be quadratic.
      out = PlistValue(PlistArray{});
      PlistArray& array = *out.asArray();
      array.reserve(plist_array_get_size(node));
      plist_array_iter iterator = nullptr;
      plist_array_new_iter(node, &iterator);
      if (!iterator) return false;
      bool ok = true;
      while (ok) {
        plist_t item = nullptr;
        plist_array_next_item(node, iterator, &item);
        if (!item) break;
        ok = convertNode(item, depth + 1, array.emplace_back());
      }
      std::free(iterator);
      return ok;
    }
    case PLIST_STRING:
      out = PlistValue(textOf(node));
      return true;
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out = PlistValue(value != 0);
      return true;
    }
    case PLIST_UINT:
      out = PlistValue(integerOf(node));
      return true;
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      out = PlistValue(value);
      return true;
    }
    case PLIST_DATE:
      out = PlistValue(PlistDate{dateOf(node)});
      return true;
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
      out = PlistValue(bytes ? PlistData(begin, begin + length) : PlistData());
      return true;
    }
    default:
      return false;  // UID (keyed archives) and anything unknown: not ours to read.
  }
}

Node toNode(const PlistValue& value, std::size_t depth) {
  if (depth > kMaxDepth) {
    throw Exception("NSInvalidArgumentException",
                    "property list nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  switch (value.type()) {
    case PlistValue::Type::Dictionary: {
      Node node(plist_new_dict());
      std::string scratch;
      for (const auto& [key, item] : *value.asDictionary()) {
        Node child = toNode(item, depth + 1);
        plist_dict_set_item(node.get(), textForLibplist(key, scratch), child.release());
      }
      return node;
    }
    case PlistValue::Type::Array: {
      Node node(plist_new_array());
      for (const auto& item : *value.asArray()) {
        Node child = toNode(item, depth + 1);
        plist_array_append_item(node.get(), child.release());
      }
      return node;
    }
    case PlistValue::Type::String: {
      std::string scratch;
      return Node(plist_new_string(textForLibplist(*value.asString(), scratch)));
    }
    case PlistValue::Type::Boolean:
      return Node(plist_new_bool(*value.asBoolean() ? 1 : 0));
    case PlistValue::Type::Integer:
      return Node(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
    case PlistValue::Type::Real:
      return Node(plist_new_real(*value.asReal()));
    case PlistValue::Type::Date:
      return Node(newDate(value.asDate()->secondsSince2001));
    case PlistValue::Type::Data: {
      const auto& data = *value.asData();
      return Node(plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
    }
  }
  return Node(plist_new_dict());
}

// Whether `node` converts to a value equal to `value`, the same as converting it with
// convertNode and comparing, but without building anything for the common case.
bool nodeEquals(plist_t node, std::size_t depth, const PlistValue& value) {
  if (!node || depth > kMaxDepth) return false;
  const auto convertedEquals = [&] {
    PlistValue converted;
    return convertNode(node, depth, converted) && converted == value;
  };
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      const auto* dictionary = value.asDictionary();
      if (!dictionary) return false;
      // A key given twice keeps only its last value when converted; such a dictionary, and one
      // whose keys are not in order (so that a repeat is hard to see), is compared the long way.
      if (plist_dict_get_size(node) != dictionary->size()) return convertedEquals();
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      if (!iterator) return false;
      char* previous = nullptr;  // The key before, kept to see that the keys ascend.
      enum class Outcome { Equal, Different, Unsure } outcome = Outcome::Equal;
      while (outcome == Outcome::Equal) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (!item || !key) {
          if (item) outcome = Outcome::Different;  // A key libplist cannot give: unreadable.
          std::free(key);
          break;
        }
        const std::string_view name(key);
        if (previous && !(std::string_view(previous) < name)) {
          outcome = Outcome::Unsure;
        } else {
          const auto found = dictionary->find(name);
          if (found == dictionary->end() || !nodeEquals(item, depth + 1, found->second)) {
            outcome = Outcome::Different;
          }
        }
        std::free(previous);
        previous = key;
      }
      std::free(previous);
      std::free(iterator);
      if (outcome == Outcome::Unsure) return convertedEquals();
      return outcome == Outcome::Equal;
    }
    case PLIST_ARRAY: {
      const auto* array = value.asArray();
      if (!array || plist_array_get_size(node) != array->size()) return false;
      plist_array_iter iterator = nullptr;
      plist_array_new_iter(node, &iterator);
      if (!iterator) return false;
      bool equal = true;
      for (const auto& element : *array) {
        plist_t item = nullptr;
        plist_array_next_item(node, iterator, &item);
        if (!item || !nodeEquals(item, depth + 1, element)) {
          equal = false;
          break;
        }
      }
      std::free(iterator);
      return equal;
    }
    case PLIST_STRING: {
      const auto* text = value.asString();
      return text && *text == textOf(node);
    }
    case PLIST_BOOLEAN:
    case PLIST_UINT:
    case PLIST_REAL:
    case PLIST_DATE:
    case PLIST_DATA:
      return convertedEquals();  // Scalars are built cheaply, and exactly as on reading.
    default:
      return false;  // No value of ours: the list does not read.
  }
}

// The content of the regular file at `path`; nothing when it is missing, unreadable, not a
// regular file or over kMaxBytes.
std::optional<std::string> readFileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) <= kMaxBytes;
  if (ok) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) ok = false;
      if (count <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(count));
      if (bytes.size() > kMaxBytes) {  // The file grew while we read it.
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// libplist's tree of `bytes` in either form, once the guards have passed; null when the bytes
// hold no property list.
Node parseTree(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxBytes) return nullptr;
  plist_t root = nullptr;
  if (bytes.starts_with("bplist00")) {
    if (!binaryStructureIsSafe(bytes)) return nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  } else {
    if (!xmlNestingIsSafe(bytes)) return nullptr;
    const std::string text(bytes);  // libplist may look one past the end for a terminator.
    plist_from_xml(text.c_str(), static_cast<std::uint32_t>(text.size()), &root);
  }
  return Node(root);
}

[[noreturn]] void throwWriteError(const std::string& what, const std::string& path, int error) {
  throw Exception("NSFileWriteUnknownError",
                  "cannot " + what + " " + path + ": " + std::strerror(error));
}

std::string uniqueSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(random() & 0xFFFFFFFF);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading and writing

std::optional<PlistValue> parsePlist(std::string_view bytes) {
  const Node root = parseTree(bytes);
  PlistValue value;
  if (!root || !convertNode(root.get(), 1, value)) return std::nullopt;
  return value;
}

std::optional<PlistValue> readPlistFile(const std::string& path) {
  Node root;
  if (auto bytes = readFileBytes(path)) root = parseTree(*bytes);
  // The bytes are gone before the values are built, so the two are never held side by side.
  PlistValue value;
  if (!root || !convertNode(root.get(), 1, value)) return std::nullopt;
  return value;
}

bool plistFileEquals(const std::string& path, const PlistValue& value) {
  Node root;
  if (auto bytes = readFileBytes(path)) root = parseTree(*bytes);
  return root && nodeEquals(root.get(), 1, value);
}

std::string serializePlist(const PlistValue& value, PlistFormat format) {
  Node root = toNode(value, 1);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  std::string result;
  if (format == PlistFormat::Binary) {
    plist_to_bin(root.get(), &bytes, &length);
    if (bytes) result.assign(bytes, length);
    if (bytes) plist_to_bin_free(bytes);
  } else {
    plist_to_xml(root.get(), &bytes, &length);
    if (bytes) result.assign(bytes, length);
    if (bytes) plist_to_xml_free(bytes);
  }
  if (result.empty()) {
    throw Exception("NSInternalInconsistencyException", "libplist produced no property list");
  }
  return result;
}

void writePlistFile(const std::string& path, const PlistValue& value, PlistFormat format) {
  writeFileAtomically(path, serializePlist(value, format));
}

void writeFileAtomically(const std::string& path, std::string_view bytes) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) throwWriteError("write", path, EISDIR);

  // Keep the permissions of the file being replaced; a new file gets 0666 less the umask.
  struct stat existing {};
  const bool replacing = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder + "/." + name + ".tmp-" + uniqueSuffix();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throwWriteError("create a temporary file for", path, errno);
  }
  if (fd < 0) throwWriteError("create a temporary file for", path, EEXIST);

  const auto fail = [&](const char* what, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throwWriteError(what, path, error);
  };
  if (replacing && ::fchmod(fd, existing.st_mode & 07777) != 0) fail("set the mode of", errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("write", errno);
    if (count == 0) fail("write", EIO);
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(fd) != 0) fail("flush", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("replace", errno);

  // The new content is in place; flushing the folder makes the rename itself durable.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) throwWriteError("open the folder of", path, errno);
  const int synced = ::fsync(folderFd);
  const int error = errno;
  ::close(folderFd);
  if (synced != 0 && error != EINVAL && error != ENOTSUP) {
    throwWriteError("flush the folder of", path, error);
  }
}

}  // namespace platform
