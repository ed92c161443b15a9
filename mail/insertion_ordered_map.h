#pragma once

// A map that enumerates its entries in the order their keys were first added. The results of a
// batch group messages by flag dictionary, destination and message in such maps, so the library
// calls of a batch follow the batch's order. `Index` finds a key's position: an ordered map for
// keys with operator<, or an unordered map with the key's hash and equality. No locks.

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

template <typename Key, typename Value, typename Index = std::map<Key, std::size_t>>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<Key, Value>;

  // The value under `key`, added empty (at the end of the order) when there is none.
  Value& operator[](const Key& key) { return valueAt(positionOf(key)); }

  // The position of `key` in the order, which stays its position; the key is added with an empty
  // value at the end of the order when it is not there.
  std::size_t positionOf(const Key& key) {
    const auto [position, added] = m_index.try_emplace(key, m_entries.size());
    if (added) m_entries.emplace_back(key, Value{});
    return position->second;
  }

  // The value at a position positionOf gave.
  Value& valueAt(std::size_t position) { return m_entries[position].second; }

  // The value under `key`, or null.
  [[nodiscard]] const Value* find(const Key& key) const {
    const auto position = m_index.find(key);
    return position == m_index.end() ? nullptr : &m_entries[position->second].second;
  }

  [[nodiscard]] bool empty() const { return m_entries.empty(); }
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }
  [[nodiscard]] auto begin() const { return m_entries.begin(); }
  [[nodiscard]] auto end() const { return m_entries.end(); }

 private:
  std::vector<Entry> m_entries;
  Index m_index;
};
