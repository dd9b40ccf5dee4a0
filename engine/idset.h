// idset.h - a set of record ids, for the walks that mark or look up ids
// (the deleted ids, the ids a pass has met, the ids a batch wants).
//
// Ids from 1 up to the dense bound, fixed when the set is made, are bits,
// grown as the largest such id needs and never past the bound; any larger
// id, which only a damaged or hand-made line carries, goes to a hash set.
// So a huge id never makes the set huge: the default bound keeps the bits
// at 2 MiB at most. Ids of 0 or below are never held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

inline constexpr long ID_SET_DENSE = 1L << 24;

class id_set {
 public:
  id_set() = default;
  // dense_bound: ids below it are bits (a walk that knows next_id passes it).
  explicit id_set(long dense_bound) : bound_(dense_bound > 1 ? dense_bound : 1) {}

  // Adds id; true when it was not held yet.
  bool insert(long id) {
    if (id <= 0) return false;
    any_ = true;
    if (id >= bound_) return sparse_.insert(id).second;
    size_t w = static_cast<size_t>(id) / 64;
    if (w >= bits_.size()) bits_.resize(grown(w), 0);
    uint64_t bit = uint64_t{1} << (static_cast<size_t>(id) % 64);
    bool fresh = (bits_[w] & bit) == 0;
    bits_[w] |= bit;
    return fresh;
  }
  bool contains(long id) const {
    if (!any_ || id <= 0) return false;
    if (id >= bound_) return sparse_.count(id) != 0;
    size_t w = static_cast<size_t>(id) / 64;
    return w < bits_.size() && ((bits_[w] >> (static_cast<size_t>(id) % 64)) & 1u);
  }
  // True once some id is held.
  bool any() const { return any_; }
  // Makes room for the ids below n (at most the bound) at once, for a walk
  // that knows how many ids it will mark.
  void reserve(long n) {
    long top = n < bound_ ? n : bound_;
    if (top > 0) bits_.resize(std::max(bits_.size(), static_cast<size_t>(top) / 64 + 1), 0);
  }
  // The bytes the bits take (what the bound limits).
  size_t dense_bytes() const { return bits_.size() * sizeof(uint64_t); }

 private:
  // Words for word index w: doubling, so a walk in id order grows the bits
  // a logarithmic number of times, and never past the bound.
  size_t grown(size_t w) const {
    size_t limit = static_cast<size_t>(bound_ - 1) / 64 + 1;
    size_t n = std::max(w + 1, bits_.size() * 2);
    return n < limit ? n : limit;
  }

  long bound_ = ID_SET_DENSE;
  std::vector<uint64_t> bits_;
  std::unordered_set<long> sparse_;
  bool any_ = false;
};
