// What an extended run keeps of the split already in the output directory:
// train.txt, val.txt and test.txt read as lists of stems, and for every
// listed name the list it stays in.
//
// The stems of the lists are kept once, in one buffer, and found through a
// compact table: at a million entries it costs about as much as the lists'
// own text.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "compact_table.h"
#include "failures.h"
#include "output_files.h"
#include "selection.h"

namespace splitmaker {

namespace {

// train, val and test, the lists an image may stand in, then trainval.
constexpr OutputFile kLists[] = {kTrainFile, kValFile, kTestFile, kTrainValFile};
const char* list_name(int list) {
  return kOutputNames[kLists[list]];
}
constexpr std::size_t kMaxStem = 0x7fff;

// The entries of a list's text: one a line, with a carriage return before a
// line feed and blank lines tolerated. Calls `take(data, size)` for each.
template <class Take>
void for_each_entry(const char* text, std::size_t size, Take take) {
  for (std::size_t at = 0; at < size;) {
    const void* found = std::memchr(text + at, '\n', size - at);
    std::size_t end = found ? static_cast<const char*>(found) - text : size;
    std::size_t stop = end;
    if (stop > at && text[stop - 1] == '\r') --stop;
    if (stop > at) take(text + at, stop - at);
    at = end + 1;
  }
}

bool refuse(const char* reason) {
  PyErr_Format(PyExc_ValueError, "the existing split cannot be extended: %s", reason);
  return false;
}

// Reads one list through the output directory a piece at a time, calling
// `take(data, size)` for every entry and `piece_done()` once the entries of a
// piece are taken (the bytes they point into are reused after it); found =
// false when it does not exist. Only what the caller keeps of a list stays in
// memory, whatever its size. Only a regular file is read: a pipe or a device
// may never end. A line longer than any stem fails with `too_long`.
// `first_piece(bytes, lines)` hears of the first piece before its entries are
// taken: a sample of how long the list's lines are.
template <class Take, class PieceDone, class FirstPiece>
bool read_entries(const OutputDirectory& dir, const char* name, bool* found, const char* too_long,
                  Take take, PieceDone piece_done, FirstPiece first_piece) {
  *found = false;
  int fd = openat(dir.fd(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || fail_with_errno(dir.path());
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return fail_with_errno(dir.path());
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    PyErr_Format(PyExc_ValueError,
                 "the existing split cannot be extended: %s is not a regular file", name);
    return false;
  }
  // A piece, after the unfinished line the previous one ended with (at most
  // a stem and its carriage return).
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<char> buffer(kPiece + kMaxStem + 2);
  std::size_t held = 0;
  bool ok = true, long_line = false, first = true;
  for (ssize_t n; ok && (n = read(fd, buffer.data() + held, kPiece)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (!ok) break;
    if (first)
      first_piece(static_cast<std::size_t>(n),
                  static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + n, '\n')));
    first = false;
    held += static_cast<std::size_t>(n);
    const char* last = static_cast<const char*>(memrchr(buffer.data(), '\n', held));
    const std::size_t whole = last ? last - buffer.data() + 1 : 0;
    for_each_entry(buffer.data(), whole, take);
    piece_done();
    held -= whole;
    if (held > kMaxStem + 1) {
      long_line = true;
      break;
    }
    std::memmove(buffer.data(), buffer.data() + whole, held);
  }
  int saved = errno;
  close(fd);
  if (!ok) {
    errno = saved;
    return fail_with_errno(dir.path());
  }
  if (long_line) return refuse(too_long);
  for_each_entry(buffer.data(), held, take);
  piece_done();
  *found = true;
  return true;
}

// Where the stems of the listed names are: a native name's stem is the
// beginning of its own text, which the run's copy of the listing holds; the
// stem of any other name is copied once, when it is made.
class ListedStems {
 public:
  static constexpr std::uint32_t kCopied = 0x80000000u;
  explicit ListedStems(PyObject* const* names) : names_(names) {}
  void reserve(std::size_t) {}
  const char* at(std::uint32_t place) const {
    return place & kCopied ? copied_.data() + (place & ~kCopied) : text_of(names_[place]).data;
  }
  // A lookup that meets the names at random fetches, a few steps ahead,
  // where the listing keeps a name, and then the name itself (its header
  // and, for a short name, its bytes).
  void prefetch_slot(std::uint32_t place) const {
    if (!(place & kCopied)) __builtin_prefetch(&names_[place]);
  }
  void prefetch_name(std::uint32_t place) const {
    if (!(place & kCopied)) __builtin_prefetch(names_[place]);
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

// The distinct stems of the listed names, each with its entries in train,
// val and test not taken yet. The table keeps no text of its own, and none
// of the lists': its memory follows the listing's distinct stems, whatever
// the lists hold.
struct StemEntries {
  std::uint8_t left[3];  // a stem stands in at most kMaxEntries of one list
};
using StemTable = CompactTable<StemEntries, ListedStems>;
static_assert(sizeof(StemTable::Entry) == 16, "a stem's entry stays sixteen bytes");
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

}  // namespace

bool read_kept_split(const OutputDirectory& dir, const Listing& listing, KeptSplit* kept) {
  const Py_ssize_t n = listing.size();
  kept->list_of_name.assign(n, KeptSplit::kNew);
  // No list at all: a fresh split.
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

  // The stems of the listed names, each name's found once. The names are
  // taken a block at a time: first the block's stems are cut and hashed and
  // their index slots fetched, then their entries, and only then is each
  // looked up, so that the block's fetches from memory, all of them at
  // random, overlap instead of following one another.
  StemTable table{ListedStems(listing.items())};
  table.reserve(static_cast<std::size_t>(n), 0, static_cast<std::size_t>(n));
  std::vector<std::uint32_t> stem_of_name(static_cast<std::size_t>(n));
  {
    Stems stems;
    if (!stems.start()) return false;
    Stem stem;
    std::string scratch;
    // A block's stems, each at its place: a native name's own index, or
    // its copy's (whose bytes may move while the block's later copies are
    // made, and are read through the place).
    struct Ahead {
      std::uint32_t place;
      std::size_t size;
      std::uint64_t hash;
    };
    constexpr Py_ssize_t kBlock = 32;
    Ahead ahead[kBlock];
    const ListedStems& places = table.text_store();
    for (Py_ssize_t i = 0; i < n; i += kBlock) {
      const Py_ssize_t end = i + kBlock < n ? i + kBlock : n;
      for (Py_ssize_t at = i; at < end; ++at) {
        Ahead& a = ahead[at - i];
        const char* p;
        Py_ssize_t size;
        // The stem cut here is the one splitext cuts while splitext is the
        // interpreter's own; a rebound one may cut another.
        if (stems.native() && compat::native_text(listing.items()[at], &p, &size)) {
          a.place = static_cast<std::uint32_t>(at);
          a.size = static_cast<std::size_t>(native_stem_size(p, size));
        } else {
          if (!stems.of(listing.items()[at], &stem) || !stem_bytes(stem, &scratch, &p, &a.size))
            return false;
          if (!table.text_store().copy(p, a.size, &a.place))
            return refuse("the stems are too large");
        }
        a.hash = hash_bytes(places.at(a.place), a.size);
        table.prefetch_index(a.hash);
      }
      for (Py_ssize_t at = i; at < end; ++at) table.prefetch_entry(ahead[at - i].hash);
      for (Py_ssize_t at = i; at < end; ++at) {
        const Ahead& a = ahead[at - i];
        std::uint32_t e = table.find(places.at(a.place), a.size, a.hash);
        if (e == StemTable::kNone) {
          e = table.add_at(a.place, a.size, a.hash);
          if (e == StemTable::kNone) return refuse("too many images");
        }
        stem_of_name[at] = e;
      }
    }
  }

  // The entries of the lists: each one whose stem is listed counts, each
  // other one is an image gone. trainval holds exactly the entries of train
  // and val: compared as a multiset, its text not kept.
  EntrySum train_and_val(key);
  Py_ssize_t total = 0;
  bool unfit = false;
  int list = 0;
  // The entries of a list meet the names at random: each waits in a queue
  // while what its lookup reads is fetched, a stage every kStage entries
  // (the index slot, the table's entry, where the listing keeps the name,
  // the name), within one piece of a list.
  struct Pending {
    const char* data;
    std::size_t size;
    std::uint64_t hash;
  };
  constexpr std::size_t kStage = 8, kAhead = 4 * kStage;
  Pending pending[kAhead];
  std::size_t queued = 0, counted = 0;
  const ListedStems& places = table.text_store();
  auto count = [&](const Pending& entry) {
    const std::uint32_t e = table.find(entry.data, entry.size, entry.hash);
    if (e == StemTable::kNone) return;
    std::uint8_t& left = table[e].left[list];
    if (left == kMaxEntries)
      unfit = true;
    else
      ++left;
  };
  auto take = [&](const char* p, std::size_t size) {
    if (queued - counted == kAhead) count(pending[counted++ % kAhead]);
    Pending& slot = pending[queued++ % kAhead];
    slot = {p, size, hash_bytes(p, size)};
    table.prefetch_index(slot.hash);
    const std::size_t last = queued - 1;
    if (last >= counted + kStage) table.prefetch_entry(pending[(last - kStage) % kAhead].hash);
    if (last >= counted + 2 * kStage) {
      if (const auto* entry = table.first_match(pending[(last - 2 * kStage) % kAhead].hash))
        places.prefetch_slot(entry->place);
    }
    if (last >= counted + 3 * kStage) {
      if (const auto* entry = table.first_match(pending[(last - 3 * kStage) % kAhead].hash))
        places.prefetch_name(entry->place);
    }
    if (list < 2) train_and_val.add(p, size);
    ++total;
  };
  auto piece_done = [&]() {
    while (counted < queued) count(pending[counted++ % kAhead]);
  };
  auto no_sample = [](std::size_t, std::size_t) {};
  const char* const kTooLong = "a stem is too long, or stands in too many entries of one list";
  bool found[3];
  for (; list < 3; ++list) {
    if (!read_entries(dir, list_name(list), &found[list], kTooLong, take, piece_done, no_sample))
      return false;
    if (unfit) return refuse(kTooLong);
  }
  if (!found[0] && !found[1] && !found[2]) return true;  // gone meanwhile: a fresh split
  // A deleted test.txt would otherwise send every old test image to train.
  if (!found[0]) return refuse("train.txt is missing");
  if (!found[1]) return refuse("val.txt is missing");
  if (!found[2]) return refuse("test.txt is missing");
  EntrySum train_val(key);
  bool has_train_val = false;
  const char* const kNotTrainAndVal =
      "trainval.txt does not hold the entries of train.txt and val.txt";
  if (!read_entries(
          dir, list_name(3), &has_train_val, kNotTrainAndVal,
          [&](const char* p, std::size_t size) { train_val.add(p, size); }, []() {}, no_sample))
    return false;
  if (has_train_val && !(train_val == train_and_val)) return refuse(kNotTrainAndVal);

  // The files that share a stem take its entries in the order train, val,
  // test, one each, in listing order; any further one is new.
  constexpr Py_ssize_t kAheadNames = 16;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i + kAheadNames < n) __builtin_prefetch(&table[stem_of_name[i + kAheadNames]]);
    StemEntries& entry = table[stem_of_name[i]];
    for (int l = 0; l < 3; ++l) {
      if (entry.left[l] == 0) continue;
      --entry.left[l];
      kept->list_of_name[i] = static_cast<std::int8_t>(l);
      ++kept->kept;
      break;
    }
  }
  // Entries left over of a listed stem: more entries than files share it.
  for (const StemTable::Entry& entry : table.entries()) {
    if (entry.left[0] + entry.left[1] + entry.left[2] == 0) continue;
    PyErr_Format(PyExc_ValueError,
                 "the existing split cannot be extended: '%.200s' stands in more entries than "
                 "images share its stem",
                 std::string(table.text(entry), entry.size).c_str());
    return false;
  }
  kept->dropped = total - kept->kept;
  return true;
}

}  // namespace splitmaker
