// What an extended run keeps of the split already in the output directory:
// train.txt, val.txt and test.txt read as lists of stems, for every listed
// name the list it stays in, and that kept split mapped to the units.
//
// The lists' text is read a piece at a time and never kept: what stays is a
// record of twelve bytes, the stem's size and three counts a listed name.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "failures.h"
#include "hash_join.h"
#include "kept_lists.h"
#include "output_directory.h"
#include "byte_hash.h"
#include "split_units.h"
#include "slot_ring.h"
#include "sort.h"

namespace splitmaker {

namespace {

// train, val and test, the lists an image may stand in, then trainval.
constexpr OutputFile kLists[] = {kTrainFile, kValFile, kTestFile, kTrainValFile};
const char* list_name(int list) {
  return kOutputNames[kLists[list]];
}
bool refuse(const char* reason) {
  PyErr_Format(PyExc_ValueError, "the existing split cannot be extended: %s", reason);
  return false;
}

// Where the stems of the listed names are: a native name's stem is the
// beginning of its own text, which the run's copy of the listing holds; the
// stem of any other name is copied once, when it is made.
class ListedStems {
 public:
  static constexpr std::uint32_t kCopied = 0x80000000u;
  explicit ListedStems(PyObject* const* names) : names_(names) {}
  const char* at(std::uint32_t place) const {
    return place & kCopied ? copied_.data() + (place & ~kCopied) : text_of(names_[place]).data;
  }
  // Fetches what prefetch() reads: the listing's slot of the name.
  void prefetch_slot(std::uint32_t place) const {
    if (!(place & kCopied)) __builtin_prefetch(&names_[place]);
  }
  // Fetches what at() reads first: the name object, or the copy.
  void prefetch(std::uint32_t place) const {
    __builtin_prefetch(place & kCopied ? copied_.data() + (place & ~kCopied)
                                       : static_cast<const void*>(names_[place]));
  }
  // The place of a copy of a stem; false past 2 GiB of copies.
  bool copy(const char* p, std::size_t size, std::uint32_t* place) {
    if (size >= kCopied - copied_.size()) return false;
    *place = kCopied | static_cast<std::uint32_t>(copied_.size());
    copied_.append(p, size);
    return true;
  }

 private:
  PyObject* const* names_;
  std::string copied_;
};

// The stems are joined with the lists' entries by sorting both by a hash of
// their bytes, never through a table: on a real disk the lists come in group
// order, far from the order the names lie in memory, and a lookup of an entry
// would read memory at random four times over. Sorted, the entries meet the
// stems in one forward sweep, and their bytes are compared in the order the
// names lie in memory.

// An entry of a list piece by its hash.
struct ListEntry {
  std::uint64_t hash;
  const char* data;
  std::size_t size;
};

// An entry met by a stem of the same hash: compared once the piece's
// entries are all met, in the order of the names.
struct Candidate {
  std::uint32_t name;    // the first name of the stem it is compared with
  std::uint32_t offset;  // where the entry starts in its piece
  std::uint32_t size;
};

// What a stem has left of its entries in train, val and test, by the
// first name of the stem.
struct StemEntries {
  std::uint8_t left[3];  // a stem stands in at most kMaxEntries of one list
};
constexpr std::uint8_t kMaxEntries = 0xff;

// The bytes of a stem, as the lists hold them.
bool stem_bytes(const Stem& stem, std::string* scratch, const char** data, std::size_t* size) {
  if (!stem.object) {
    *data = stem.data;
    *size = static_cast<std::size_t>(stem.size);
    return true;
  }
  Ref bytes(compat::path_to_fs_bytes(stem.object.get()));
  if (!bytes) return false;
  scratch->assign(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
  *data = scratch->data();
  *size = scratch->size();
  return true;
}

// SipHash-1-3 of bytes under a 128-bit key.
std::uint64_t keyed_hash(const std::uint64_t key[2], const char* p, std::size_t n) {
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ull, v1 = key[1] ^ 0x646f72616e646f6dull,
                v2 = key[0] ^ 0x6c7967656e657261ull, v3 = key[1] ^ 0x7465646279746573ull;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&]() {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  };
  const std::uint64_t length_byte = std::uint64_t{n} << 56;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t m = 0;
  std::memcpy(&m, p, n);
  m |= length_byte;
  v3 ^= m;
  round();
  v0 ^= m;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// trainval compared with train and val as multisets: a sum of a keyed hash
// of every entry, under a key drawn for this run, so that no list written
// beforehand can be made to agree with lists that do not hold its entries.
class EntrySum {
 public:
  explicit EntrySum(const std::uint64_t key[2]) : key_(key) {}
  void add(const char* p, std::size_t size) {
    ++count_;
    sum_ += keyed_hash(key_, p, size);
  }
  bool operator==(const EntrySum& o) const { return count_ == o.count_ && sum_ == o.sum_; }

 private:
  const std::uint64_t* key_;
  std::uint64_t count_ = 0, sum_ = 0;
};

bool draw_key(std::uint64_t key[2]) {
  unsigned char* at = reinterpret_cast<unsigned char*>(key);
  for (std::size_t got = 0; got < 16;) {
    ssize_t n = getrandom(at + got, 16 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A piece of a list with its entries sorted by hash, or the end of a list
// and what its reading came to. For trainval's end, whether it holds the
// entries of train and val.
struct ListPiece {
  bool is_end = false;
  int list = 0;
  std::vector<char> text;
  std::vector<ListEntry> entries;
  ReadEnd end = ReadEnd::kRead;
  int error = 0;
  bool train_val_agrees = false;
};

// Reads train, val and test, then trainval, into the pieces of `ring`. Each
// entry is hashed and its piece sorted here, and trainval compared with
// train and val as a multiset, so that the thread reading ahead does all
// of it. Touches no interpreter object.
template <class Ring>
void read_lists(int dir_fd, const std::uint64_t key[2], Ring& ring) {
  EntrySum train_and_val(key), train_val(key);
  std::vector<char> buffer;
  std::vector<ListEntry> scratch;
  auto end_of = [&](int list, ReadEnd end, int error) {
    ListPiece* slot = ring.to_fill();
    if (!slot) return false;
    slot->is_end = true;
    slot->list = list;
    slot->end = end;
    slot->error = error;
    slot->train_val_agrees = train_val == train_and_val;
    ring.filled();
    return true;
  };
  int list = 0;
  try {
    for (; list < 3; ++list) {
      int error = 0;
      const ReadEnd end = read_list(
          dir_fd, list_name(list), &buffer, &error, [&](const char* text, std::size_t size) {
            ListPiece* slot = ring.to_fill();
            if (!slot) return false;
            slot->is_end = false;
            slot->list = list;
            slot->text.assign(text, text + size);
            slot->entries.clear();
            for_each_entry(slot->text.data(), size, [&](const char* p, std::size_t n) {
              slot->entries.push_back({hash_bytes(p, n), p, n});
              if (list < 2) train_and_val.add(p, n);
            });
            radix_sort(
                &slot->entries, &scratch, 40, 3, [](const ListEntry& e) { return e.hash; },
                [](const ListEntry& a, const ListEntry& b) { return a.hash < b.hash; });
            ring.filled();
            return true;
          });
      if (end == ReadEnd::kStopped || !end_of(list, end, error)) return;
    }
    int error = 0;
    const ReadEnd end =
        read_list(dir_fd, list_name(3), &buffer, &error, [&](const char* text, std::size_t size) {
          for_each_entry(text, size, [&](const char* p, std::size_t n) { train_val.add(p, n); });
          return true;
        });
    end_of(3, end, error);
  } catch (const std::bad_alloc&) {
    end_of(list, ReadEnd::kNoMemory, 0);
  }
}

}  // namespace

namespace {

const char* const kTooLong = "a stem is too long, or stands in too many entries of one list";
const char* const kNotTrainAndVal =
    "trainval.txt does not hold the entries of train.txt and val.txt";

// One reading of the kept split: the listed names' stems, indexed by hash,
// meet the lists' entries as the lists are read; then the names that share
// a stem take its entries.
class KeptReader {
 public:
  KeptReader(const OutputDirectory& dir, const Listing& listing, KeptSplit* kept)
      : dir_(dir),
        listing_(listing),
        kept_(kept),
        n_(listing.size()),
        places_(listing.items()),
        name_digits_(place_digits(static_cast<std::size_t>(n_))) {}

  bool read(const std::uint64_t key[2]) {
    if (!index_stems()) return false;
    // The lists are read, hashed and sorted a few pieces ahead on a thread
    // of their own, or here where no thread can be started.
    const int dir_fd = dir_.fd();
    SlotRing<ListPiece, 2> ring;
    int ended = -1;
    ring.run([dir_fd, key](SlotRing<ListPiece, 2>& r) { read_lists(dir_fd, key, r); },
             [&](const ListPiece& piece) {
               state_ = take(piece);
               if (piece.is_end) ended = piece.list;
               return state_ == kGoing && ended < 3;
             });
    if (state_ == kFailed) return false;
    if (state_ == kFresh) return true;
    return assign_entries();
  }

 private:
  // The end of a list: whether the reading goes on, ends in a fresh split
  // (the lists gone meanwhile), or fails (with the exception set).
  enum State { kGoing, kFresh, kFailed };

  std::uint32_t place_of(std::uint32_t name) const {
    return place_of_copied_.empty() ? name : place_of_copied_[name];
  }
  const char* stem_text(std::uint32_t name) const { return places_.at(place_of(name)); }
  bool same_stem(std::uint32_t a, std::uint32_t b) const {
    return stem_size_[a] == stem_size_[b] &&
           std::memcmp(stem_text(a), stem_text(b), stem_size_[a]) == 0;
  }

  // The stems of the listed names, cut in listing order (the order the
  // names lie in memory), each with its hash; sorted by hash, equal stems
  // lie together, each name after the earlier ones that share its stem.
  bool index_stems() {
    stem_size_.resize(static_cast<std::size_t>(n_));
    stems_by_hash_.reserve(static_cast<std::size_t>(n_));
    Stems stems;
    if (!stems.start()) return false;
    Stem stem;
    std::string scratch;
    for (Py_ssize_t i = 0; i < n_; ++i) {
      const char* p;
      Py_ssize_t native_size;
      std::size_t size;
      auto name = static_cast<std::uint32_t>(i);
      // The stem cut here is the one splitext cuts while splitext is the
      // interpreter's own; a rebound one may cut another.
      if (stems.native() && compat::native_text(listing_.items()[i], &p, &native_size)) {
        size = static_cast<std::size_t>(native_stem_size(p, native_size));
        if (!place_of_copied_.empty()) place_of_copied_[i] = name;
      } else {
        if (!stems.of(listing_.items()[i], &stem) || !stem_bytes(stem, &scratch, &p, &size))
          return false;
        if (place_of_copied_.empty()) {
          place_of_copied_.resize(static_cast<std::size_t>(n_));
          for (std::uint32_t earlier = 0; earlier < name; ++earlier)
            place_of_copied_[earlier] = earlier;
        }
        if (!places_.copy(p, size, &place_of_copied_[i])) return refuse("the stems are too large");
        p = places_.at(place_of_copied_[i]);
      }
      // A stem longer than any entry can be stands in no list.
      if (size > kMaxStem) continue;
      stem_size_[i] = static_cast<std::uint16_t>(size);
      stems_by_hash_.push_back({hash_bytes(p, size), name});
    }
    {
      std::vector<StemRecord> sort_scratch;
      radix_sort(
          &stems_by_hash_, &sort_scratch, 40, 3, [](const StemRecord& r) { return r.hash; },
          [](const StemRecord& a, const StemRecord& b) { return a.hash < b.hash; });
    }
    separate_stems(
        &stems_by_hash_,
        [&](std::uint32_t a, std::uint32_t b) {
          return text_before(Text{stem_text(a), stem_size_[a]}, Text{stem_text(b), stem_size_[b]});
        },
        [&](std::uint32_t a, std::uint32_t b) { return same_stem(a, b); });
    entries_of_.resize(static_cast<std::size_t>(n_));
    return true;
  }

  State take(const ListPiece& piece) {
    if (!piece.is_end) {
      take_entries(piece);
      return kGoing;
    }
    return take_end(piece);
  }

  // The entries of the lists: each one whose stem is listed counts, each
  // other one is an image gone. trainval holds exactly the entries of train
  // and val: compared as a multiset, its text not kept. A piece's entries,
  // sorted by hash, meet the stems in one sweep; those whose hash a stem has
  // are compared with it in the order of the names.
  void take_entries(const ListPiece& piece) {
    total_ += static_cast<Py_ssize_t>(piece.entries.size());
    const char* const piece_start = piece.text.data();
    const StemRecord* const records = stems_by_hash_.data();
    const std::size_t num_records = stems_by_hash_.size();
    std::size_t at = 0;
    for (const ListEntry& entry : piece.entries) {
      const std::uint64_t hash = entry.hash;
      // The first record of this hash or above, galloping from the last.
      std::size_t low = at, step = 1;
      while (at < num_records && records[at].hash < hash) {
        low = at + 1;
        at += step;
        step *= 2;
      }
      if (at > num_records) at = num_records;
      at = static_cast<std::size_t>(
          std::partition_point(records + low, records + at,
                               [hash](const StemRecord& r) { return r.hash < hash; }) -
          records);
      for (std::size_t r = at; r < num_records && records[r].hash == hash; ++r)
        if (!(records[r].name & kSameStem))
          candidates_.push_back({records[r].name,
                                 static_cast<std::uint32_t>(entry.data - piece_start),
                                 static_cast<std::uint32_t>(entry.size)});
    }
    radix_sort(
        &candidates_, &candidate_scratch_, 0, name_digits_,
        [](const Candidate& c) { return c.name; },
        [](const Candidate&, const Candidate&) { return false; });
    count_candidates(piece);
    candidates_.clear();
  }

  // The candidates are far apart in the names' arrays: what a candidate
  // reads is fetched ahead in two steps, the arrays' slots first, then the
  // name object the listing's slot points to.
  void count_candidates(const ListPiece& piece) {
    const char* const piece_start = piece.text.data();
    constexpr std::size_t kAhead = 16;
    for (std::size_t j = 0; j < candidates_.size(); ++j) {
      if (j + 2 * kAhead < candidates_.size()) {
        const std::uint32_t name = candidates_[j + 2 * kAhead].name;
        places_.prefetch_slot(place_of(name));
        __builtin_prefetch(&stem_size_[name]);
        __builtin_prefetch(&entries_of_[name]);
      }
      if (j + kAhead < candidates_.size()) {
        places_.prefetch(place_of(candidates_[j + kAhead].name));
        __builtin_prefetch(piece_start + candidates_[j + kAhead].offset);
      }
      const Candidate& c = candidates_[j];
      if (c.size != stem_size_[c.name] ||
          std::memcmp(piece_start + c.offset, stem_text(c.name), c.size) != 0)
        continue;
      std::uint8_t& left = entries_of_[c.name].left[piece.list];
      if (left == kMaxEntries)
        unfit_ = true;
      else
        ++left;
    }
  }

  State take_end(const ListPiece& piece) {
    const int list = piece.list;
    found_[list] = piece.end == ReadEnd::kRead;
    if (piece.end == ReadEnd::kNoMemory) {
      PyErr_NoMemory();
      return kFailed;
    }
    if (piece.end == ReadEnd::kFailed) {
      errno = piece.error;
      fail_with_errno(dir_.path());
      return kFailed;
    }
    if (piece.end == ReadEnd::kNotRegular) {
      PyErr_Format(PyExc_ValueError,
                   "the existing split cannot be extended: %s is not a regular file",
                   list_name(list));
      return kFailed;
    }
    if (piece.end == ReadEnd::kLongLine || (list < 3 && unfit_)) {
      refuse(list < 3 ? kTooLong : kNotTrainAndVal);
      return kFailed;
    }
    if (list == 2) {
      std::vector<Candidate>().swap(candidates_);
      std::vector<Candidate>().swap(candidate_scratch_);
      if (!found_[0] && !found_[1] && !found_[2]) return kFresh;  // gone meanwhile
      // A deleted test.txt would otherwise send every old test image to train.
      for (int l = 0; l < 3; ++l) {
        if (found_[l]) continue;
        PyErr_Format(PyExc_ValueError, "the existing split cannot be extended: %s is missing",
                     list_name(l));
        return kFailed;
      }
    }
    if (list == 3 && found_[3] && !piece.train_val_agrees) {
      refuse(kNotTrainAndVal);
      return kFailed;
    }
    return kGoing;
  }

  // The files that share a stem take its entries in the order train, val,
  // test, one each, in listing order; any further one is new. Entries left
  // over of a listed stem: more entries than files share it (the first such
  // stem in listing order is named).
  bool assign_entries() {
    std::uint32_t first_left_over = kSameStem;
    for (std::size_t stem = 0; stem < stems_by_hash_.size();) {
      StemEntries& entry = entries_of_[stems_by_hash_[stem].name];
      std::size_t r = stem;
      do {
        const std::uint32_t name = stems_by_hash_[r].name & ~kSameStem;
        for (int l = 0; l < 3; ++l) {
          if (entry.left[l] == 0) continue;
          --entry.left[l];
          kept_->list_of_name[name] = static_cast<std::int8_t>(l);
          ++kept_->kept;
          break;
        }
        ++r;
      } while (r < stems_by_hash_.size() && (stems_by_hash_[r].name & kSameStem));
      if (entry.left[0] + entry.left[1] + entry.left[2] != 0)
        first_left_over = std::min(first_left_over, stems_by_hash_[stem].name);
      stem = r;
    }
    if (first_left_over != kSameStem) {
      PyErr_Format(PyExc_ValueError,
                   "the existing split cannot be extended: '%.200s' stands in more entries than "
                   "images share its stem",
                   std::string(stem_text(first_left_over), stem_size_[first_left_over]).c_str());
      return false;
    }
    kept_->dropped = total_ - kept_->kept;
    return true;
  }

  const OutputDirectory& dir_;
  const Listing& listing_;
  KeptSplit* const kept_;
  const Py_ssize_t n_;
  ListedStems places_;
  std::vector<std::uint32_t> place_of_copied_;  // a copied stem's place, by name
  std::vector<std::uint16_t> stem_size_;
  std::vector<StemRecord> stems_by_hash_;
  std::vector<StemEntries> entries_of_;
  std::vector<Candidate> candidates_, candidate_scratch_;
  const int name_digits_;
  Py_ssize_t total_ = 0;
  bool unfit_ = false;
  bool found_[4] = {false, false, false, false};
  State state_ = kGoing;
};

}  // namespace

bool read_kept_split(const OutputDirectory& dir, const Listing& listing, KeptSplit* kept) {
  const Py_ssize_t n = listing.size();
  kept->list_of_name.assign(n, KeptSplit::kNew);
  // No list at all, or no output directory (a dry run's): a fresh split.
  if (dir.fd() < 0) return true;
  bool any_list = false;
  for (int l = 0; l < 3; ++l) {
    struct stat st;
    if (fstatat(dir.fd(), list_name(l), &st, 0) == 0)
      any_list = true;
    else if (errno != ENOENT)
      return fail_with_errno(dir.path());
  }
  if (!any_list) return true;
  if (n >= static_cast<Py_ssize_t>(ListedStems::kCopied)) return refuse("too many images");
  std::uint64_t key[2];
  if (!draw_key(key)) return false;
  return KeptReader(dir, listing, kept).read(key);
}

bool apply_kept_split(const KeptSplit& kept, Units& units, KeptUnits* out) {
  out->split_of_unit.assign(units.count, KeptSplit::kNew);
  for (std::size_t i = 0; i < kept.list_of_name.size(); ++i) {
    const std::int8_t list = kept.list_of_name[i];
    if (list == KeptSplit::kNew) continue;
    const std::uint32_t unit = units.unit_of(i);
    std::int8_t& split = out->split_of_unit[unit];
    if (split == KeptSplit::kNew) split = list;
    // Only a group can stand in two splits here: a cluster that does was
    // refused before, naming its duplicates.
    if (split == list) continue;
    if (!units.group_keys) {
      PyErr_SetString(PyExc_ValueError,
                      "the existing split cannot be extended: a unit stands in two splits");
      return false;
    }
    return fail_with_repr(PyExc_ValueError,
                          "the existing split cannot be extended: the group %s stands in two "
                          "splits",
                          PyTuple_GET_ITEM(units.group_keys.get(), unit));
  }
  for (Py_ssize_t b = 0; b < units.num_keys(); ++b) {
    const std::int8_t split = out->split_of_unit[units.unit_at(static_cast<std::size_t>(b))];
    out->train_val += split == KeptSplit::kTrain || split == KeptSplit::kVal;
    out->val += split == KeptSplit::kVal;
    out->num_new += split == KeptSplit::kNew;
  }
  return true;
}

}  // namespace splitmaker
