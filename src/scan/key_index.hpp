#pragma once
// Positions in a list that the caller keeps, found by a text of each item (its relPath): an
// open-addressed table of 32-bit positions, one allocation for the whole table. A node-based map costs
// an allocation and a copy of the key per item, which for a library of ten thousand files is a good
// part of an unchanged rescan.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace audiary::scan {

class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The hash that find, put and erase take, so that a caller hashing a key once can use it twice.
  static std::uint32_t hash(std::string_view key) {
    const std::size_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  // Empties the table, with room for `keys` positions before it has to grow.
  void reset(std::size_t keys) {
    std::size_t n = 16;
    while (n < keys * 2) n *= 2;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    count_ = 0;
  }
  void clear() noexcept {
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }
  std::size_t size() const { return count_; }

  // The position stored under `key`; `key_of(pos)` is the text of a stored position.
  template <class KeyOf>
  std::size_t find(std::string_view key, std::uint32_t h, const KeyOf& key_of) const {
    if (slots_.empty()) return npos;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos1 == 0) return npos;
      if (s.hash == h && key_of(s.pos1 - 1) == key) return s.pos1 - 1;
    }
  }

  // Stores `pos` under `key`. Where the key is stored already, its position is replaced and the one
  // it had is answered; npos otherwise.
  template <class KeyOf>
  std::size_t put(std::string_view key, std::uint32_t h, std::size_t pos, const KeyOf& key_of) {
    if (slots_.empty() || (count_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos1 == 0) {
        s = Slot{static_cast<std::uint32_t>(pos + 1), h};
        ++count_;
        return npos;
      }
      if (s.hash == h && key_of(s.pos1 - 1) == key) {
        const std::size_t old = s.pos1 - 1;
        s.pos1 = static_cast<std::uint32_t>(pos + 1);
        return old;
      }
    }
  }

  // Removes the key's entry; answers the position it had, or npos.
  template <class KeyOf>
  std::size_t erase(std::string_view key, std::uint32_t h, const KeyOf& key_of) {
    if (slots_.empty()) return npos;
    std::size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos1 == 0) return npos;
      if (s.hash == h && key_of(s.pos1 - 1) == key) break;
    }
    const std::size_t old = slots_[i].pos1 - 1;
    // Entries after the hole that could not sit at their home slot move back into it, so that no
    // search stops early at the hole.
    for (std::size_t j = (i + 1) & mask_; slots_[j].pos1 != 0; j = (j + 1) & mask_) {
      const std::size_t home = slots_[j].hash & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --count_;
    return old;
  }

 private:
  struct Slot {
    std::uint32_t pos1 = 0;  // position + 1; 0: empty
    std::uint32_t hash = 0;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    reset(old.size());  // twice the slots: room for as many keys as the old table had slots
    for (const Slot& s : old) {
      if (s.pos1 == 0) continue;
      std::size_t i = s.hash & mask_;
      while (slots_[i].pos1 != 0) i = (i + 1) & mask_;
      slots_[i] = s;
      ++count_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace audiary::scan
