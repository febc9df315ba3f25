// The run's table of distinct byte strings (group keys, the stems of the
// kept lists), laid out as the interpreter's dict is: a dense array of
// entries numbered in order of first appearance, and an index of entry
// numbers, at most half full, probed linearly from the hash's low bits.
//
// Each entry keeps the low 32 bits of its hash (its tag), so that a lookup
// reads the text of another string only when the tags agree, and so that the
// index is rebuilt without reading any text. Each string is copied once into
// one text of the table's own, kept together, so that lookups compare with
// bytes near one another rather than with the names they come from.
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

// The strings' bytes in one text of the table's own, each copied in once.
class OwnText {
 public:
  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  // The place of a copy of the bytes; false when the text would pass 4 GiB.
  bool add(const char* p, std::size_t size, std::uint32_t* place) {
    if (size >= 0xffffffffu - text_.size()) return false;
    *place = static_cast<std::uint32_t>(text_.size());
    text_.append(p, size);
    return true;
  }
  const char* at(std::uint32_t place) const { return text_.data() + place; }

 private:
  std::string text_;
};

template <class Value = NoValue>
class CompactTable {
 public:
  struct Entry : Value {
    std::uint32_t place, size, tag;  // where the text has the bytes, how many
  };
  static constexpr std::uint32_t kNone = 0xffffffffu;

  // Room for `entries` strings of `text` bytes in all before they come: a
  // reservation of address space, so that neither the entries nor the text
  // is copied to a larger block as they grow (pages never written cost
  // nothing). The index, which is written whole, is made ready for
  // `indexed` strings: it grows by doubling past that, as the table grows
  // past the rest.
  void reserve(std::size_t entries, std::size_t text, std::size_t indexed) {
    entries_.reserve(entries);
    text_.reserve(text);
    if (2 * indexed > index_.size()) rebuild_index(indexed);
  }

  std::uint32_t find(const char* p, std::size_t size, std::uint64_t hash) const {
    if (index_.empty()) return kNone;
    const auto tag = static_cast<std::uint32_t>(hash);
    for (std::size_t s = tag & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t e = index_[s];
      if (e == kNone) return kNone;
      const Entry& entry = entries_[e];
      if (entry.tag == tag && entry.size == size &&
          std::memcmp(text_.at(entry.place), p, size) == 0)
        return e;
    }
  }

  // The number of the string, added as the next one if it is new; kNone
  // when it is new and would pass what the table holds (4 GiB of text).
  std::uint32_t find_or_add(const char* p, std::size_t size, std::uint64_t hash) {
    std::uint32_t e = find(p, size, hash);
    if (e != kNone) return e;
    std::uint32_t place;
    if (!text_.add(p, size, &place)) return kNone;
    return add_at(place, size, hash);
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(entries_.size()); }
  Entry& operator[](std::uint32_t e) { return entries_[e]; }
  const Entry& operator[](std::uint32_t e) const { return entries_[e]; }
  const std::vector<Entry>& entries() const { return entries_; }
  const char* text(const Entry& entry) const { return text_.at(entry.place); }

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
    const Entry* entry = first_match(hash);
    if (!entry) return;
    // Its first and last byte: a string may end on the next cache line.
    __builtin_prefetch(text(*entry));
    if (entry->size) __builtin_prefetch(text(*entry) + entry->size - 1);
  }
  // The first entry on the way whose tag agrees with the hash: the string's
  // own, nearly always; null when none does.
  const Entry* first_match(std::uint64_t hash) const {
    if (index_.empty()) return nullptr;
    const auto tag = static_cast<std::uint32_t>(hash);
    for (std::size_t s = tag & mask_; index_[s] != kNone; s = (s + 1) & mask_)
      if (entries_[index_[s]].tag == tag) return &entries_[index_[s]];
    return nullptr;
  }

 private:
  // Adds a string that is not in the table, whose bytes are at `place` of
  // the table's text already; its number, or kNone past 2^32 - 2 strings.
  std::uint32_t add_at(std::uint32_t place, std::size_t size, std::uint64_t hash) {
    if (entries_.size() >= kNone - 1 || size >= kNone) return kNone;
    const auto e = static_cast<std::uint32_t>(entries_.size());
    Entry entry{};
    entry.place = place;
    entry.size = static_cast<std::uint32_t>(size);
    entry.tag = static_cast<std::uint32_t>(hash);
    entries_.push_back(entry);
    if (2 * entries_.size() > index_.size())
      rebuild_index(entries_.size());
    else
      index_entry(e);
    return e;
  }

  // An index of at least 1024 slots, at most half full for `entries`.
  void rebuild_index(std::size_t entries) {
    std::size_t slots = 1024;
    while (slots < 2 * entries) slots *= 2;
    index_.assign(slots, kNone);
    mask_ = slots - 1;
    for (std::uint32_t e = 0; e < entries_.size(); ++e) index_entry(e);
  }
  void index_entry(std::uint32_t e) {
    std::size_t s = entries_[e].tag & mask_;
    while (index_[s] != kNone) s = (s + 1) & mask_;
    index_[s] = e;
  }

  std::vector<Entry> entries_;
  OwnText text_;
  std::vector<std::uint32_t> index_;
  std::size_t mask_ = 0;
};

static_assert(sizeof(CompactTable<>::Entry) == 12, "an entry without a value stays twelve bytes");

}  // namespace splitmaker

#endif  // SPLITMAKER_COMPACT_TABLE_H
