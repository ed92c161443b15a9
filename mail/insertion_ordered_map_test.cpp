#include "mail/insertion_ordered_map.h"

#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Given keys added in a scrambled order with repeats, expect the entries in the order of each
// key's first addition, each repeat reaching its key's value, and find answering exactly the keys
// added, with either index.
template <typename Map>
void checkOrderAndLookup() {
  Map map;
  std::vector<std::string> firstSeen;
  for (int i = 0; i < 200; ++i) {
    const auto key = "k" + std::to_string((i * 37) % 61);
    if (!map.find(key)) firstSeen.push_back(key);
    map[key].push_back(i);
  }
  ASSERT_EQ(map.size(), firstSeen.size());
  std::size_t position = 0;
  int total = 0;
  for (const auto& [key, values] : map) {
    EXPECT_EQ(key, firstSeen[position]);
    EXPECT_EQ(map.positionOf(key), position);
    ++position;
    for (const int value : values) EXPECT_EQ("k" + std::to_string((value * 37) % 61), key);
    total += static_cast<int>(values.size());
  }
  EXPECT_EQ(total, 200);
  EXPECT_EQ(map.find("k61"), nullptr);
  EXPECT_EQ(map.find(""), nullptr);
  EXPECT_EQ(map.size(), firstSeen.size());  // Looking up added nothing.
}

TEST(InsertionOrderedMap, KeepsFirstAdditionOrderAndFindsEachKeyWithEitherIndex) {
  checkOrderAndLookup<InsertionOrderedMap<std::string, std::vector<int>>>();
  checkOrderAndLookup<InsertionOrderedMap<std::string, std::vector<int>,
                                          std::unordered_map<std::string, std::size_t>>>();
}

}  // namespace
