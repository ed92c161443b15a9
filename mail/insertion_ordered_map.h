#pragma once

// A map that enumerates its entries in the order their keys were first added. The results of a
// batch group messages by flag dictionary, destination and message in such maps, so the library
// calls of a batch follow the batch's order. `Index` finds a key's position: by default the
// positions sorted by key (keys with operator<, found by binary search without a second copy of
// each key, for the few keys rules give), or an unordered map from the key to its position with
// the key's hash and equality. No locks.

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

// The default index: the entries' positions in the order of their keys.
struct SortedPositions {};

template <typename Key, typename Value, typename Index = SortedPositions>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<Key, Value>;

  // The value under `key`, added empty (at the end of the order) when there is none.
  Value& operator[](const Key& key) { return valueAt(positionOf(key)); }

  // The position of `key` in the order, which stays its position; the key is added with an empty
  // value at the end of the order when it is not there.
  std::size_t positionOf(const Key& key) {
    if constexpr (kSorted) {
      const auto place = lowerBound(key);
      if (place != m_index.end() && !(key < m_entries[*place].first)) return *place;
      m_index.insert(place, m_entries.size());
    } else {
      const auto [position, added] = m_index.try_emplace(key, m_entries.size());
      if (!added) return position->second;
    }
    m_entries.emplace_back(key, Value{});
    return m_entries.size() - 1;
  }

  // The value at a position positionOf gave.
  Value& valueAt(std::size_t position) { return m_entries[position].second; }

  // The value under `key`, or null.
  [[nodiscard]] const Value* find(const Key& key) const {
    if constexpr (kSorted) {
      const auto place = lowerBound(key);
      const bool found = place != m_index.end() && !(key < m_entries[*place].first);
      return found ? &m_entries[*place].second : nullptr;
    } else {
      const auto position = m_index.find(key);
      return position == m_index.end() ? nullptr : &m_entries[position->second].second;
    }
  }

  [[nodiscard]] bool empty() const { return m_entries.empty(); }
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }
  [[nodiscard]] auto begin() const { return m_entries.begin(); }
  [[nodiscard]] auto end() const { return m_entries.end(); }

 private:
  static constexpr bool kSorted = std::is_same_v<Index, SortedPositions>;
  using IndexType = std::conditional_t<kSorted, std::vector<std::size_t>, Index>;

  // The first sorted position whose key is not less than `key`.
  auto lowerBound(const Key& key) const {
    return std::lower_bound(m_index.begin(), m_index.end(), key,
                            [this](std::size_t position, const Key& wanted) {
                              return m_entries[position].first < wanted;
                            });
  }

  std::vector<Entry> m_entries;
  IndexType m_index;
};
