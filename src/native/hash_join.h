// The pieces of a join by hash: records sorted by a 64-bit hash of their
// bytes, by a stable radix sort, so that equal strings lie together and two
// sorted sides meet in one forward sweep, each reading memory in order.
#ifndef SPLITMAKER_HASH_JOIN_H
#define SPLITMAKER_HASH_JOIN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace splitmaker {

// A listed name by the hash of its stem. `name` is the name's place in the
// listing, its high bit set where the stem is the one of the record before
// (a name that shares its stem with an earlier one).
struct __attribute__((packed)) StemRecord {
  std::uint64_t hash;
  std::uint32_t name;
};
static_assert(sizeof(StemRecord) == 12, "a stem's record stays twelve bytes");
constexpr std::uint32_t kSameStem = 0x80000000u;

// A stable least-significant-digit radix sort by `digits` bytes of a key,
// from `shift` up, then insertion sort by `before` for what the digits left
// in a tie (nearly nothing: the ties are of the higher bits of a hash).
template <class T, class Key, class Before>
void radix_sort(std::vector<T>* items, std::vector<T>* scratch, int shift, int digits, Key key,
                Before before) {
  const std::size_t n = items->size();
  scratch->resize(n);
  T* from = items->data();
  T* to = scratch->data();
  for (int d = 0; d < digits; ++d, shift += 8) {
    std::size_t start[257] = {};
    for (std::size_t i = 0; i < n; ++i) ++start[((key(from[i]) >> shift) & 0xff) + 1];
    // A digit that all keys share moves nothing.
    if (std::find(start + 1, start + 257, n) != start + 257) continue;
    for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (std::size_t i = 0; i < n; ++i) to[start[(key(from[i]) >> shift) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != items->data()) std::copy(from, from + n, items->data());
  T* at = items->data();
  for (std::size_t i = 1; i < n; ++i) {
    if (!before(at[i], at[i - 1])) continue;
    const T moved = at[i];
    std::size_t j = i;
    for (; j > 0 && before(moved, at[j - 1]); --j) at[j] = at[j - 1];
    at[j] = moved;
  }
}

// The number of bytes a radix sort by `n` places needs.
inline int place_digits(std::size_t n) {
  int digits = 1;
  while (digits < 4 && (n >> (8 * digits)) != 0) ++digits;
  return digits;
}

// Puts apart the distinct strings among records of one hash (rare: a hash
// shared by other bytes), by `before(a, b)` of their names, keeping the
// order of equal ones, and marks every record whose string is the one of the
// record before (`same(a, b)`) with kSameStem.
template <class Before, class Same>
void separate_stems(std::vector<StemRecord>* records, Before before, Same same) {
  std::vector<StemRecord>& r = *records;
  for (std::size_t run = 0, end; run < r.size(); run = end) {
    for (end = run + 1; end < r.size() && r[end].hash == r[run].hash;) ++end;
    if (end - run == 1) continue;
    std::stable_sort(
        r.begin() + run, r.begin() + end,
        [&](const StemRecord& a, const StemRecord& b) { return before(a.name, b.name); });
    for (std::size_t at = run + 1; at < end; ++at)
      if (same(r[at - 1].name & ~kSameStem, r[at].name)) r[at].name |= kSameStem;
  }
}

}  // namespace splitmaker

#endif
