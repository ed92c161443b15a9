/*
 * Turns a message file into displayable UTF-8 text, and a Date header value into Unix seconds. For
 * a body, GMime parses the file into a tree, a depth-first search picks one part, and that part's
 * content is written through a chain of filters into memory. The result is then capped and
 * repaired as UTF-8. Smart pointers own the GMime objects made here, while the part and its
 * content are borrowed from the parsed message.
 */
#include "hosts/mail/message_text.h"

#include <memory>
#include <mutex>

#include <fcntl.h>
#include <gmime/gmime.h>

#include "hosts/mail/folder_name.h"

namespace maildir {

namespace {

void initialiseGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

bool isPlainTextPart(GMimeObject* object) {
  if (!GMIME_IS_PART(object)) return false;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr || !g_mime_content_type_is_type(type, "text", "plain")) return false;
  return !g_mime_part_is_attachment(GMIME_PART(object));
}

// Goes depth-first in part order, so in a multipart/mixed whose first child is a
// multipart/alternative, the alternative's plain text is found before any later sibling. An
// attached message is not a multipart, so its text is not searched. The result belongs to the
// tree: do not unref it, and keep the message alive while using it.
GMimeObject* firstPlainTextPart(GMimeObject* object) {
  if (isPlainTextPart(object)) return object;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (GMimeObject* found = firstPlainTextPart(g_mime_multipart_get_part(multipart, i))) {
        return found;
      }
    }
  }
  return nullptr;
}

}  // namespace

std::optional<PlainTextBody> readPlainTextBody(const std::filesystem::path& path) {
  initialiseGMime();
  GError* error = nullptr;
  GObjectPtr<GMimeStream> file(g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, &error));
  if (error != nullptr) g_error_free(error);
  if (!file) return std::nullopt;
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(file.get()));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::nullopt;
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  GMimeObject* part = root != nullptr ? firstPlainTextPart(root) : nullptr;
  if (part == nullptr) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  // A part without content still counts as found, so the caller gets an empty body, not nullopt.
  if (content == nullptr) return PlainTextBody{};

  // Decoding writes through a charset filter into memory; the wrapper undoes the transfer
  // encoding itself.
  GObjectPtr<GMimeStream> memory(g_mime_stream_mem_new());
  GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(memory.get()));
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  if (charset != nullptr && g_ascii_strcasecmp(charset, "utf-8") != 0 &&
      g_ascii_strcasecmp(charset, "us-ascii") != 0) {
    // An unknown charset yields no filter; the bytes then pass unconverted and validUtf8 deals
    // with them below.
    if (GMimeFilter* convert = g_mime_filter_charset_new(charset, "UTF-8")) {
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), convert);
      // The stream holds its own reference to the filter, so ours is dropped.
      g_object_unref(convert);
    }
  }
  // Lines end in "\n" only, as the view shows them.
  if (GMimeFilter* lineEnds = g_mime_filter_dos2unix_new(FALSE)) {
    // Filters run in the order added: line ends must come after conversion, since in UTF-16 a CR
    // or LF takes two bytes.
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), lineEnds);
    g_object_unref(lineEnds);
  }
  if (g_mime_data_wrapper_write_to_stream(content, filtered.get()) < 0) return PlainTextBody{};
  // Pushes out what the filters still hold back; without it the end of the text could be missing.
  g_mime_stream_flush(filtered.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  std::string_view raw(reinterpret_cast<const char*>(bytes->data), bytes->len);

  PlainTextBody body;
  // Exactly 1048576 bytes are kept whole; one more sets the flag.
  if (raw.size() > kMaxBodyBytes) {
    raw = raw.substr(0, kMaxBodyBytes);
    body.truncated = true;
  }
  // validUtf8 replaces a character cut by the limit, and whatever the conversion left broken.
  body.text = validUtf8(raw);
  return body;
}

std::optional<std::int64_t> secondsOfDateHeader(std::string_view value) {
  // The C function needs a terminating NUL, which a string_view does not promise.
  const std::string text(value);
  GDateTime* time = g_mime_utils_header_decode_date(text.c_str());
  if (time == nullptr) return std::nullopt;
  // The zone offset is accounted for: 01:00 +0100 on 1 January 1970 gives 0.
  const std::int64_t seconds = g_date_time_to_unix(time);
  g_date_time_unref(time);
  return seconds;
}

}  // namespace maildir
