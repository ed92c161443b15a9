/*
 * Turns a message file into a summary in two steps: a read loop gathers bytes up to the blank line
 * or the size limit, then GMime parses a copy of that block and the fields are taken from its
 * objects, trimmed and passed through validUtf8. A failed open or read yields a default summary
 * that is marked unreadable, while any block that was read, even an empty one, yields a readable
 * one. The one-time GMime setup is the only state that calls share.
 */
#include "hosts/mail/message_summary.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hosts/mail/folder_name.h"

namespace maildir {

namespace {

// Threads that arrive together wait in call_once until g_mime_init has finished, so none of them
// parses with a half-initialised library.
void initialiseGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <typename T>
class GObjectRef {
 public:
  // Takes over the reference the caller holds and adds none, so the object passed in must not be
  // released elsewhere.
  explicit GObjectRef(T* object) : m_object(object) {}
  ~GObjectRef() {
    if (m_object != nullptr) g_object_unref(m_object);
  }
  // A copy would release the same reference a second time.
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  [[nodiscard]] T* get() const { return m_object; }

 private:
  T* m_object;
};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // The second search can't fail, since `first` already found a character to keep. For "  Ann "
  // the positions are 2 and 4, giving a length of 3.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::string> textOf(const char* value) {
  // A null pointer means the field is absent; a value made of blanks alone is trimmed but still
  // counts as present.
  if (value == nullptr) return std::nullopt;
  return validUtf8(trimmed(value));
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    return lower(x) == lower(y);
  });
}

// A display name as it stands before "<address>": quoted when it holds a special character.
std::string displayNameText(std::string_view name) {
  constexpr std::string_view kSpecials = "()<>@,:;.\"[]\\";
  if (name.find_first_of(kSpecials) == std::string_view::npos) return std::string(name);
  std::string out = "\"";
  for (const char c : name) {
    // Inside quotes only the backslash and the quote need escaping: Doe, Dan becomes "Doe, Dan",
    // and a"b becomes "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

struct Mailbox {
  std::string name;
  std::string address;
};

// Appends the mailboxes of `list`, members of groups in place of the group, up to kMaxAddresses.
void collectMailboxes(InternetAddressList* list, std::vector<Mailbox>& out, int depth = 0) {
  // The top list has depth 0, so groups are followed four levels down and deeper ones add nothing.
  // This bounds the recursion whatever the input nests.
  if (list == nullptr || depth > 4) return;
  const int count = internet_address_list_length(list);
  // `out` is shared with the recursive calls, so the cap counts the members of all groups
  // together.
  for (int i = 0; i < count && out.size() < kMaxAddresses; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collectMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out,
                       depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* name = internet_address_get_name(address);
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      // A string_view can't be built from a null pointer, so a missing name or address becomes
      // empty text. entriesOf then takes the empty name as a sign to write the bare address.
      out.push_back({validUtf8(trimmed(name != nullptr ? name : "")),
                     validUtf8(trimmed(addr != nullptr ? addr : ""))});
    }
  }
}

std::vector<std::string> entriesOf(const std::vector<Mailbox>& mailboxes) {
  std::vector<std::string> out;
  out.reserve(mailboxes.size());
  for (const Mailbox& mailbox : mailboxes) {
    if (mailbox.name.empty()) {
      out.push_back(mailbox.address);
    } else {
      out.push_back(displayNameText(mailbox.name) + " <" + mailbox.address + ">");
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MessageSummary::valuesOf(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [headerName, value] : headers) {
    if (equalsIgnoringAsciiCase(headerName, name)) out.push_back(value);
  }
  return out;
}

std::optional<std::string> readHeaderBlock(const std::filesystem::path& path) {
  // Not blocking: a FIFO or device among the messages must not hang the library.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  // The check is made on the open descriptor, so it concerns the very file that is read below. A
  // directory can be opened for reading too and is turned away here.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string block;
  std::array<char, 16 * 1024> buffer{};
  bool failed = false;
  std::size_t searchFrom = 0;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal that interrupts the read is no error; the loop just tries again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    block.append(buffer.data(), static_cast<std::size_t>(got));
    // The headers end at an empty line: "\n\n" or "\n\r\n"; a file may also start with one.
    if (block.starts_with("\n") || block.starts_with("\r\n")) {
      // There are no headers, yet the empty block counts as a success, so the message is still
      // readable.
      block.clear();
      break;
    }
    const std::size_t end = block.find("\n\n", searchFrom);
    const std::size_t endCrlf = block.find("\n\r\n", searchFrom);
    // npos is the largest size_t, so the minimum picks the earlier match, or the only one.
    const std::size_t first = std::min(end, endCrlf);
    if (first != std::string::npos) {
      // Keeps the newline that ends the last header and drops the blank line: in "A: b\r\n\r\nx"
      // the match is at 5 and six bytes stay.
      block.resize(first + 1);
      break;
    }
    // A separator may be split between two reads, such as "\n\r" and then "\n". The longest has
    // three bytes, so going back two is enough, and the older bytes aren't searched again.
    searchFrom = block.size() >= 2 ? block.size() - 2 : 0;
    // The block may run past the limit by part of one buffer; it is trimmed after the loop.
    if (block.size() > kMaxHeaderBytes) break;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  if (block.size() > kMaxHeaderBytes) {
    // Starting at index kMaxHeaderBytes - 1 keeps the newline found, and so the whole result,
    // within the limit. Without any newline there, not even the first header is complete and
    // nothing is kept.
    const std::size_t lastLineEnd = block.rfind('\n', kMaxHeaderBytes - 1);
    block.resize(lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1);
  }
  return block;
}

MessageSummary summaryOfHeaderBlock(std::string_view block) {
  initialiseGMime();
  MessageSummary summary;
  summary.readable = true;

  // The parser works on C strings in places, so a NUL would cut a header short or hide the rest.
  std::string text(block);
  std::replace(text.begin(), text.end(), '\0', ' ');
  // The block arrives without its blank line, so one is added to end the headers for the parser.
  text += "\n\n";

  GObjectRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  // Without a message the summary has no fields but stays readable, because the bytes themselves
  // could be read.
  if (message.get() == nullptr) return summary;

  summary.subject = textOf(g_mime_message_get_subject(message.get()));
  summary.messageID = textOf(g_mime_message_get_message_id(message.get()));

  std::vector<Mailbox> from;
  collectMailboxes(g_mime_message_get_from(message.get()), from);
  summary.senders = entriesOf(from);
  if (!from.empty())
    summary.senderName = from.front().name.empty() ? from.front().address : from.front().name;
  std::vector<Mailbox> to;
  collectMailboxes(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), to);
  summary.to = entriesOf(to);
  std::vector<Mailbox> cc;
  collectMailboxes(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC), cc);
  summary.cc = entriesOf(cc);

  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  const int count = std::min(g_mime_header_list_get_count(headers), static_cast<int>(kMaxHeaders));
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    if (name == nullptr) continue;
    // A header without a value is kept with empty text, so valuesOf still finds it.
    summary.headers.emplace_back(validUtf8(name),
                                 textOf(g_mime_header_get_value(header)).value_or(""));
  }
  return summary;
}

MessageSummary readMessageSummary(const std::filesystem::path& path) {
  const std::optional<std::string> block = readHeaderBlock(path);
  // The default summary has `readable` false, which tells a failed read from a message without
  // headers.
  if (!block) return {};
  return summaryOfHeaderBlock(*block);
}

}  // namespace maildir
