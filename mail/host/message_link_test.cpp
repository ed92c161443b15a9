/*
 * Checks that a library ID is written into a link in decimal, and that reading a link back gives
 * an ID only for a whole, unsigned number that fits 32 bits.
 */
#include "mail/host/message_link.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(MessageLink, NamesTheLibraryIDInDecimalAndReadsBackOnlyWellFormedLinks) {
  EXPECT_EQ(mailhost::messageLink(1234), "message:1234");
  EXPECT_EQ(mailhost::messageLink(UINT32_MAX), "message:4294967295");
  struct Case {
    std::string_view link;
    std::optional<std::uint32_t> id;
  };
  // The first-digit check refuses "-1", "+1" and " 12"; "12x" converts to 12 but stops before the
  // end.
  const Case cases[] = {
      {"message:1234", 1234u},
      {"message:0", 0u},
      {"message:4294967295", UINT32_MAX},
      {"message:4294967296", std::nullopt},  // One past 32 bits.
      {"message:", std::nullopt},
      {"message:-1", std::nullopt},
      {"message:+1", std::nullopt},
      {"message:12x", std::nullopt},
      {"message: 12", std::nullopt},
      {"messages:12", std::nullopt},
      {"http://example.org/message:12", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailhost::libraryIDFromMessageLink(c.link), c.id) << c.link;
  }
}

}  // namespace
