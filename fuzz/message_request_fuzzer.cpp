// Bytes as the request of a message centre frame (what follows the length prefix), decoded as the
// server decodes it. A decoded request must survive the trip the client makes (encode, decode).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/message_centre.h"
#include "platform/property_list.h"

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The server takes no longer request than this.
  if (bytes.empty() || bytes.size() > platform::kMaxMessageRequestBytes) return 0;

  const auto request = platform::decodeMessageRequest(bytes);
  if (!request) return 0;
  platform::PlistDictionary encoded{{"message", platform::PlistValue(request->name)}};
  if (request->userInfo) encoded["userInfo"] = *request->userInfo;
  const auto again = platform::decodeMessageRequest(
      platform::serializePlist(encoded, platform::PlistFormat::Binary));
  fuzz::require(again.has_value(), "an encoded request does not decode");
  // Writing replaces invalid UTF-8, so only a valid name must come back as it was.
  if (fuzz::isValidUtf8(request->name)) {
    fuzz::require(again->name == request->name, "the message name changed on the way");
  }
  fuzz::require(again->userInfo.has_value() == request->userInfo.has_value(), "userInfo appeared");
  return 0;
}
