// What an extended run keeps of the split already in the output directory:
// train.txt, val.txt and test.txt read as lists of stems, and for every
// listed name the list it stays in.
//
// The stems of the lists are kept once, in one buffer, and found through a
// compact table: at a million entries it costs about as much as the lists'
// own text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "failures.h"
#include "output_files.h"
#include "selection.h"

namespace splitmaker {

namespace {

constexpr const char* kListNames[] = {"train.txt", "val.txt", "test.txt", "trainval.txt"};
constexpr std::uint32_t kFree = 0xffffffffu;

// Calls `take(data, size)` for every stem of a list's text: one a line, with
// a carriage return before a line feed and blank lines tolerated.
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

// Reads one list through the output directory into `text`; found = false
// when it does not exist. Only a regular file is read: a pipe or a device
// may never end.
// `piece_read`, when given, is called after every read, and may take from
// the text what it has done with.
template <class PieceRead>
bool read_list(const OutputDirectory& dir, const char* name, bool* found, std::string* text,
               PieceRead piece_read) {
  *found = false;
  int fd = openat(dir.fd(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || fail_with_errno(dir.path());
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    close(fd);
    PyErr_Format(PyExc_ValueError,
                 "the existing split cannot be extended: %s is not a regular file", name);
    return false;
  }
  char buffer[1 << 16];
  for (ssize_t n; ok && (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) text->append(buffer, n);
    if (ok) piece_read();
  }
  int saved = errno;
  close(fd);
  if (!ok) {
    errno = saved;
    return fail_with_errno(dir.path());
  }
  *found = true;
  return true;
}

bool read_list(const OutputDirectory& dir, const char* name, bool* found, std::string* text) {
  return read_list(dir, name, found, text, []() {});
}

bool refuse(const char* reason) {
  PyErr_Format(PyExc_ValueError, "the existing split cannot be extended: %s", reason);
  return false;
}

// The distinct stems of the lists, each with its entries in train, val and
// test not taken yet.
class StemTable {
 public:
  // Twelve bytes a stem, in the table's own slots: its place in the text,
  // sixteen bits of its hash, and the entries of it left in each list (a
  // stem stands in at most kMaxEntries of one list). An empty slot has no
  // size. The hash bits spare reading the text of the other stems a lookup
  // meets on its way, each a miss of the caches: stems commonly all have
  // one length.
  struct Stem {
    std::uint32_t offset;  // into the text the table was filled from
    std::uint16_t size;    // 1 to 32767; the top bit: some listed image has this stem
    std::uint16_t tag;     // bits of the hash the slot is not chosen by
    std::uint8_t left[3];

    std::size_t length() const { return size & 0x7fff; }
    bool listed() const { return size & 0x8000; }
  };
  static constexpr std::uint8_t kMaxEntries = 0xff;
  static std::uint16_t tag_of(std::uint64_t hash) { return static_cast<std::uint16_t>(hash >> 48); }
  StemTable(const std::string& text, std::size_t entries) : text_(text) {
    std::size_t slots = 1024;
    while (slots < 2 * entries) slots *= 2;
    slots_.assign(slots, Stem{0, 0, 0, {0, 0, 0}});
    mask_ = slots - 1;
  }

  // Stems meet the table in an order unrelated to where they lie in it: a
  // caller fetches the slot of a stem a few steps ahead, and then its text.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  void prefetch_text(std::uint64_t hash) const {
    // The text of the first slot on the way whose hash bits agree: the stem
    // itself, nearly always.
    const std::uint16_t tag = tag_of(hash);
    for (std::size_t s = hash & mask_; slots_[s].size; s = (s + 1) & mask_) {
      const Stem& stem = slots_[s];
      if (stem.tag != tag) continue;
      // Its first and last byte: a stem may end on the next cache line.
      __builtin_prefetch(text_.data() + stem.offset);
      __builtin_prefetch(text_.data() + stem.offset + stem.length() - 1);
      return;
    }
  }

  Stem* find(const char* p, std::size_t size, std::uint64_t hash) {
    const std::uint16_t tag = tag_of(hash);
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      Stem& stem = slots_[s];
      if (!stem.size) return nullptr;
      if (stem.tag == tag && stem.length() == size &&
          std::memcmp(text_.data() + stem.offset, p, size) == 0)
        return &stem;
    }
  }
  // False when a stem is empty, too long or stands in too many entries.
  bool add(std::size_t offset, std::size_t size, std::uint64_t hash, int list) {
    const char* p = text_.data() + offset;
    Stem* stem = find(p, size, hash);
    if (!stem) {
      if (size == 0 || size >= 0x8000) return false;
      std::size_t s = hash & mask_;
      while (slots_[s].size) s = (s + 1) & mask_;
      slots_[s] = {static_cast<std::uint32_t>(offset),
                   static_cast<std::uint16_t>(size),
                   tag_of(hash),
                   {0, 0, 0}};
      stem = &slots_[s];
    }
    if (stem->left[list] == kMaxEntries) return false;
    ++stem->left[list];
    return true;
  }
  const std::vector<Stem>& stems() const { return slots_; }

 private:
  const std::string& text_;
  std::vector<Stem> slots_;
  std::size_t mask_ = 0;
};

static_assert(sizeof(StemTable::Stem) == 12, "a stem's slot stays twelve bytes");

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

// Adds up a hash of every entry, for comparing trainval with train and val.
struct EntrySum {
  std::uint64_t count = 0, sum = 0, mixed = 0;
  void add(const char* p, std::size_t size) {
    const std::uint64_t h = hash_bytes(p, size);
    ++count;
    sum += h;
    mixed += (h ^ (h >> 31)) * 0x9e3779b97f4a7c15ull;
  }
  bool operator==(const EntrySum& o) const {
    return count == o.count && sum == o.sum && mixed == o.mixed;
  }
};

}  // namespace

bool read_kept_split(const OutputDirectory& dir, const Listing& listing, KeptSplit* kept) {
  // train, val and test, one after the other in one text.
  std::string text;
  std::size_t ends[3];
  bool found[3];
  // Room for all three at once: the text is never copied to a larger block.
  std::size_t room = 3;
  for (int l = 0; l < 3; ++l) {
    struct stat st;
    if (fstatat(dir.fd(), kListNames[l], &st, 0) == 0 && S_ISREG(st.st_mode))
      room += static_cast<std::size_t>(st.st_size);
  }
  text.reserve(room);
  for (int l = 0; l < 3; ++l) {
    if (!read_list(dir, kListNames[l], &found[l], &text)) return false;
    text.push_back('\n');
    ends[l] = text.size();
  }
  const Py_ssize_t n = listing.size();
  kept->list_of_name.assign(n, KeptSplit::kNew);
  if (!found[0] && !found[1] && !found[2]) return true;  // a fresh split
  // A deleted test.txt would otherwise send every old test image to train.
  if (!found[0]) return refuse("train.txt is missing");
  if (!found[1]) return refuse("val.txt is missing");
  if (!found[2]) return refuse("test.txt is missing");
  if (text.size() >= kFree) return refuse("the lists are too large");

  // At most a stem a line: room for them all at once, never copied.
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  StemTable table(text, lines);
  EntrySum train_and_val;
  Py_ssize_t total = 0;
  bool fits = true;
  // Entries wait a few steps after their slot is fetched.
  struct Pending {
    std::size_t offset, size;
    std::uint64_t hash;
    int list;
  };
  constexpr std::size_t kAhead = 8;
  Pending pending[kAhead];
  std::size_t queued = 0;
  for (int l = 0; l < 3; ++l) {
    const std::size_t begin = l ? ends[l - 1] : 0;
    for_each_entry(text.data() + begin, ends[l] - begin, [&](const char* p, std::size_t size) {
      Pending& slot = pending[queued++ % kAhead];
      if (queued > kAhead) fits = table.add(slot.offset, slot.size, slot.hash, slot.list) && fits;
      slot = {static_cast<std::size_t>(p - text.data()), size, hash_bytes(p, size), l};
      table.prefetch(slot.hash);
      if (l < 2) train_and_val.add(p, size);
      ++total;
    });
  }
  for (std::size_t q = queued > kAhead ? queued - kAhead : 0; q < queued; ++q) {
    const Pending& slot = pending[q % kAhead];
    fits = table.add(slot.offset, slot.size, slot.hash, slot.list) && fits;
  }
  if (!fits) return refuse("a stem is too long, or stands in too many entries of one list");
  // trainval holds exactly the entries of train and val. It is read a piece
  // at a time: its text is not kept.
  EntrySum train_val;
  bool has_train_val = false;
  std::string piece;
  auto take_lines = [&train_val, &piece](bool last) {
    std::size_t end = last ? piece.size() : piece.rfind('\n');
    if (end == std::string::npos) return;
    for_each_entry(piece.data(), end,
                   [&](const char* p, std::size_t size) { train_val.add(p, size); });
    piece.erase(0, end == piece.size() ? end : end + 1);
  };
  if (!read_list(dir, kListNames[3], &has_train_val, &piece, [&]() { take_lines(false); }))
    return false;
  take_lines(true);
  if (has_train_val && !(train_val == train_and_val))
    return refuse("trainval.txt does not hold the entries of train.txt and val.txt");

  // The files that share a stem take its entries in the order train, val,
  // test, one each, in listing order; any further one is new.
  Stems stems;
  if (!stems.start()) return false;
  Stem stem;
  std::string scratch;
  // The names are looked up a block at a time: first the stems of the
  // block's native names are hashed and their slots fetched, then their
  // texts, and only then is each looked up, so that the block's fetches from
  // memory, all of them at random, overlap instead of following one another.
  struct Ahead {
    const char* data;
    std::size_t size;
    std::uint64_t hash;
  };
  constexpr Py_ssize_t kBlock = 32;
  Ahead ahead[kBlock];
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i % kBlock == 0) {
      const Py_ssize_t end = i + kBlock < n ? i + kBlock : n;
      for (Py_ssize_t at = i; at < end; ++at) {
        Ahead& a = ahead[at - i];
        a = {nullptr, 0, 0};
        const char* p;
        Py_ssize_t size;
        if (!compat::native_text(listing.items()[at], &p, &size)) continue;
        a = {p, static_cast<std::size_t>(native_stem_size(p, size)), 0};
        a.hash = hash_bytes(a.data, a.size);
        table.prefetch(a.hash);
      }
      for (Py_ssize_t at = i; at < end; ++at)
        if (ahead[at - i].data) table.prefetch_text(ahead[at - i].hash);
    }
    Ahead now = ahead[i % kBlock];
    // The stem cut above is the one looked up while splitext is the
    // interpreter's own; a rebound one may cut another.
    if (!now.data || !stems.native()) {
      if (!stems.of(listing.items()[i], &stem) || !stem_bytes(stem, &scratch, &now.data, &now.size))
        return false;
      now.hash = hash_bytes(now.data, now.size);
    }
    StemTable::Stem* entry = table.find(now.data, now.size, now.hash);
    if (!entry) continue;
    entry->size |= 0x8000;
    for (int l = 0; l < 3; ++l) {
      if (entry->left[l] == 0) continue;
      --entry->left[l];
      kept->list_of_name[i] = static_cast<std::int8_t>(l);
      ++kept->kept;
      break;
    }
  }
  // Entries left over of a stem that is still listed: more entries than
  // files share the stem.
  for (const StemTable::Stem& entry : table.stems()) {
    if (!entry.size || !entry.listed() || entry.left[0] + entry.left[1] + entry.left[2] == 0)
      continue;
    PyErr_Format(PyExc_ValueError,
                 "the existing split cannot be extended: '%.200s' stands in more entries than "
                 "images share its stem",
                 std::string(text, entry.offset, entry.length()).c_str());
    return false;
  }
  kept->dropped = total - kept->kept;
  return true;
}

}  // namespace splitmaker
