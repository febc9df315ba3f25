// The run's table of distinct byte strings (group keys, the stems of the
// kept lists), laid out as the interpreter's dict is: a dense array of
// entries numbered in order of first appearance, and an index of entry
// numbers, at most half full, probed linearly from the hash's low bits.
//
// Each entry keeps the low 32 bits of its hash (its tag), so that a lookup
// reads the text of another string only when the tags agree, and so that the
// index is rebuilt without reading any text. The strings' bytes are copied
// once into one text.
#ifndef SPLITMAKER_COMPACT_TABLE_H
#define SPLITMAKER_COMPACT_TABLE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace splitmaker {

// What an entry carries besides its string: nothing at all by default (it
// takes no room, as an empty base).
struct NoValue {};

template <class Value = NoValue>
class CompactTable {
 public:
  struct Entry : Value {
    std::uint32_t offset, size, tag;
  };
  static constexpr std::uint32_t kNone = 0xffffffffu;

  // Room for `entries` strings of `text` bytes in all before they come: a
  // reservation of address space, so that neither the entries nor the text
  // is copied to a larger block as they grow (pages never written cost
  // nothing). The table grows past it as well.
  void reserve(std::size_t entries, std::size_t text) {
    entries_.reserve(entries);
    text_.reserve(text);
    if (2 * entries > index_.size()) rebuild_index(entries);
  }

  std::uint32_t find(const char* p, std::size_t size, std::uint64_t hash) const {
    if (index_.empty()) return kNone;
    const auto tag = static_cast<std::uint32_t>(hash);
    for (std::size_t s = tag & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t e = index_[s];
      if (e == kNone) return kNone;
      const Entry& entry = entries_[e];
      if (entry.tag == tag && entry.size == size &&
          std::memcmp(text_.data() + entry.offset, p, size) == 0)
        return e;
    }
  }

  // The number of the string, added as the next one if it is new; kNone
  // when it is new and would pass what the table holds (4 GiB of text).
  std::uint32_t find_or_add(const char* p, std::size_t size, std::uint64_t hash) {
    std::uint32_t e = find(p, size, hash);
    if (e != kNone) return e;
    if (size >= kNone - text_.size() || entries_.size() >= kNone - 1) return kNone;
    e = static_cast<std::uint32_t>(entries_.size());
    Entry entry{};
    entry.offset = static_cast<std::uint32_t>(text_.size());
    entry.size = static_cast<std::uint32_t>(size);
    entry.tag = static_cast<std::uint32_t>(hash);
    entries_.push_back(entry);
    text_.append(p, size);
    if (2 * entries_.size() > index_.size())
      rebuild_index(entries_.size());
    else
      place(e);
    return e;
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
  Entry& operator[](std::uint32_t e) { return entries_[e]; }
  const Entry& operator[](std::uint32_t e) const { return entries_[e]; }
  const std::vector<Entry>& entries() const { return entries_; }
  const char* text(const Entry& entry) const { return text_.data() + entry.offset; }

  // Lookups that meet the table in an order unrelated to where the strings
  // lie in it fetch what they will read a few steps ahead, in three stages,
  // each after the one before it has arrived: the index slot, then the entry
  // it names, then the text of the first entry on the way whose tag agrees
  // (the string itself, nearly always).
  void prefetch_index(std::uint64_t hash) const {
    if (!index_.empty()) __builtin_prefetch(&index_[hash & mask_]);
  }
  void prefetch_entry(std::uint64_t hash) const {
    if (index_.empty()) return;
    const std::uint32_t e = index_[hash & mask_];
    if (e != kNone) __builtin_prefetch(&entries_[e]);
  }
  void prefetch_text(std::uint64_t hash) const {
    if (index_.empty()) return;
    const auto tag = static_cast<std::uint32_t>(hash);
    for (std::size_t s = tag & mask_; index_[s] != kNone; s = (s + 1) & mask_) {
      const Entry& entry = entries_[index_[s]];
      if (entry.tag != tag) continue;
      // Its first and last byte: a string may end on the next cache line.
      __builtin_prefetch(text(entry));
      if (entry.size) __builtin_prefetch(text(entry) + entry.size - 1);
      return;
    }
  }

 private:
  // An index of at least 1024 slots, at most half full for `entries`.
  void rebuild_index(std::size_t entries) {
    std::size_t slots = 1024;
    while (slots < 2 * entries) slots *= 2;
    index_.assign(slots, kNone);
    mask_ = slots - 1;
    for (std::uint32_t e = 0; e < entries_.size(); ++e) place(e);
  }
  void place(std::uint32_t e) {
    std::size_t s = entries_[e].tag & mask_;
    while (index_[s] != kNone) s = (s + 1) & mask_;
    index_[s] = e;
  }

  std::vector<Entry> entries_;
  std::string text_;
  std::vector<std::uint32_t> index_;
  std::size_t mask_ = 0;
};

static_assert(sizeof(CompactTable<>::Entry) == 12, "an entry without a value stays twelve bytes");

}  // namespace splitmaker

#endif  // SPLITMAKER_COMPACT_TABLE_H
