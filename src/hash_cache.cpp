// Reading and writing the hash cache's text.
#include "hash_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_names.h"

namespace splitmaker {

namespace {

// Must stay as long as kFirstHeader: parse_known_hashes skips this header's length whichever of
// the two it matched.
constexpr char kHeader[] = "splitmaker hashes 2\n";
// The version before, without the pictures' hashes: its records are read
// as of files whose pictures are not known.
constexpr char kFirstHeader[] = "splitmaker hashes 1\n";

// Gives -1 for upper case and for the NUL that ends a std::string, which is what stops the hex
// parsers at the end of the text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A decimal number of digits only, then `end`.
bool parse_number(const char*& p, char end, std::uint64_t* out) {
  if (*p < '0' || *p > '9') return false;
  std::uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (*p != end) return false;
  ++p;
  *out = value;
  return true;
}

}  // namespace

std::string hashes_header() {
  return kHeader;
}

void append_hash_line(const std::string& name, const KnownHash& hash, std::string* text) {
  static const char kHex[] = "0123456789abcdef";
  // Hex keeps a space or line feed in a name apart from the separators: "a b" is written as
  // 612062. The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127.
  for (unsigned char c : name) {
    text->push_back(kHex[c >> 4]);
    text->push_back(kHex[c & 15]);
  }
  // At most 103 bytes are used: four numbers of up to 20 digits, 16 hex digits, six spaces and the
  // NUL.
  char numbers[160];
  std::snprintf(
      numbers, sizeof numbers, " %llu %llu %llu %llu %016llx ",
      static_cast<unsigned long long>(hash.size), static_cast<unsigned long long>(hash.mtime_ns),
      static_cast<unsigned long long>(hash.ctime_ns), static_cast<unsigned long long>(hash.ino),
      static_cast<unsigned long long>(hash.hash));
  text->append(numbers);
  switch (hash.image.kind) {
    case ImageKind::kHashed:
      std::snprintf(numbers, sizeof numbers, "%016llx\n",
                    static_cast<unsigned long long>(hash.image.hash));
      text->append(numbers);
      break;
    case ImageKind::kFlat:
      text->append("flat\n");
      break;
    case ImageKind::kNotDecodable:
      text->append("none\n");
      break;
    case ImageKind::kUnknown:
      text->append("-\n");
      break;
  }
}

namespace {

// 16 hex digits, then `end`.
bool parse_hex(const char*& p, char end, std::uint64_t* out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 16; ++i, ++p) {
    const int digit = hex_digit(*p);
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  if (*p != end) return false;
  ++p;
  *out = value;
  return true;
}

// A picture's field: 16 hex digits, "flat", "none" or "-", then a line feed.
bool parse_image(const char*& p, ImageHash* image) {
  static const struct {
    const char* text;
    ImageKind kind;
  } kWords[] = {{"flat\n", ImageKind::kFlat},
                {"none\n", ImageKind::kNotDecodable},
                {"-\n", ImageKind::kUnknown}};
  // The words go first, since "flat" starts with a hex digit. No hash is mistaken for one: each
  // word has a character that is no hex digit within its first two.
  for (const auto& word : kWords) {
    const std::size_t n = std::strlen(word.text);
    if (std::strncmp(p, word.text, n) == 0) {
      image->kind = word.kind;
      p += n;
      return true;
    }
  }
  image->kind = ImageKind::kHashed;
  return parse_hex(p, '\n', &image->hash);
}

}  // namespace

bool parse_known_hashes(const std::string& text, KnownHashes* known) {
  known->clear();
  bool first_version = false;
  if (text.compare(0, sizeof kHeader - 1, kHeader) != 0) {
    if (text.compare(0, sizeof kFirstHeader - 1, kFirstHeader) != 0) return false;
    first_version = true;
  }
  const char* p = text.c_str() + sizeof kHeader - 1;
  const char* const end = text.c_str() + text.size();
  // Each turn takes one line and leaves p behind its line feed, so a header alone is a valid,
  // empty cache. A name that comes twice keeps its later record.
  while (p < end) {
    std::string name;
    while (*p != ' ') {
      // p[1] is looked at only after a valid p[0], so a text cut off within a name stops at its
      // NUL. "6162 " gives "ab".
      const int high = hex_digit(p[0]), low = high < 0 ? -1 : hex_digit(p[1]);
      if (low < 0) {
        known->clear();
        return false;
      }
      name.push_back(static_cast<char>(high << 4 | low));
      p += 2;
    }
    ++p;
    KnownHash entry;
    // The && chain fixes the order: each parser starts where the one before left p, just past its
    // separator.
    bool whole = !name.empty() && parse_number(p, ' ', &entry.size) &&
                 parse_number(p, ' ', &entry.mtime_ns) && parse_number(p, ' ', &entry.ctime_ns) &&
                 parse_number(p, ' ', &entry.ino);
    // In the first version the hash ends the line; now a space and the picture's field follow it.
    whole =
        whole && (first_version ? parse_hex(p, '\n', &entry.hash)
                                : parse_hex(p, ' ', &entry.hash) && parse_image(p, &entry.image));
    if (!whole) {
      known->clear();
      return false;
    }
    (*known)[name] = entry;
  }
  return true;
}

void read_known_hashes(int dir_fd, KnownHashes* known) {
  known->clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last component.
  const int fd = openat(dir_fd, kOutputNames[kHashesFile],
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  std::string text;
  // Asked of the open descriptor, not the name, so the file checked is the file read.
  bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  if (whole) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return less than asked, hence the loop. If the file has shrunk since fstat, read
    // gives 0 and the size test below rejects it.
    while (got < text.size()) {
      const ssize_t n = read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    whole = got == text.size();
  }
  close(fd);
  // The result can be dropped: on failure the parser has emptied `known` itself.
  if (whole) parse_known_hashes(text, known);
}

}  // namespace splitmaker
