// Reading and writing the hash cache's text.
#include "hash_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "output_names.h"

namespace splitmaker {

namespace {

constexpr char kHeader[] = "splitmaker hashes 3\n";
// The versions before: the first without the pictures, the second with
// their 64-bit hashes only, which the near join no longer matches by. Their
// records are read as of files whose pictures are not known: a scan for
// near duplicates decodes them again, and the cache is written anew.
constexpr char kSecondHeader[] = "splitmaker hashes 2\n";
constexpr char kFirstHeader[] = "splitmaker hashes 1\n";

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
  for (unsigned char c : name) {
    text->push_back(kHex[c >> 4]);
    text->push_back(kHex[c & 15]);
  }
  char numbers[160];
  std::snprintf(
      numbers, sizeof numbers, " %llu %llu %llu %llu ", static_cast<unsigned long long>(hash.size),
      static_cast<unsigned long long>(hash.mtime_ns),
      static_cast<unsigned long long>(hash.ctime_ns), static_cast<unsigned long long>(hash.ino));
  text->append(numbers);
  if (hash.has_hash) {
    std::snprintf(numbers, sizeof numbers, "%016llx ", static_cast<unsigned long long>(hash.hash));
    text->append(numbers);
  } else {
    text->append("- ");
  }
  switch (hash.image.kind) {
    case ImageKind::kHashed:
      if (hash.image.signature) {
        for (unsigned char c : signature_bytes(*hash.image.signature)) {
          text->push_back(kHex[c >> 4]);
          text->push_back(kHex[c & 15]);
        }
        text->push_back('\n');
      } else {
        text->append("-\n");
      }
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

// A picture's field, then a line feed: in this version its signature in
// hex, "none" (not decodable) or "-" (not looked at); in the second, 16 hex
// digits or "flat", "none" or "-", all read as not looked at.
bool parse_image(const char*& p, int version, ImageHash* image) {
  static const struct {
    const char* text;
    ImageKind kind;
  } kWords[] = {{"none\n", ImageKind::kNotDecodable}, {"-\n", ImageKind::kUnknown}};
  *image = ImageHash();
  if (version == 2) {
    std::uint64_t hash;
    for (const char* word : {"flat\n", "none\n", "-\n"})
      if (std::strncmp(p, word, std::strlen(word)) == 0) {
        p += std::strlen(word);
        return true;
      }
    return parse_hex(p, '\n', &hash);
  }
  for (const auto& word : kWords) {
    const std::size_t n = std::strlen(word.text);
    if (std::strncmp(p, word.text, n) == 0) {
      image->kind = word.kind;
      p += n;
      return true;
    }
  }
  unsigned char bytes[kSignatureBytes];
  for (std::size_t i = 0; i < kSignatureBytes; ++i, p += 2) {
    const int high = hex_digit(p[0]), low = high < 0 ? -1 : hex_digit(p[1]);
    if (low < 0) return false;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  if (*p != '\n') return false;
  ++p;
  std::shared_ptr<PictureSignature> signature = std::make_shared<PictureSignature>();
  if (!signature_from_bytes(bytes, kSignatureBytes, signature.get())) return false;
  PictureKeys keys;
  keys_of(*signature, &keys);
  image->kind = ImageKind::kHashed;
  image->hash = keys.symmetric[0];
  image->signature = std::move(signature);
  return true;
}

// One record's line, with its line feed, into `known`; false when it is
// not whole in its form.
bool parse_record_line(const std::string& line, int version, KnownHashes* known) {
  const bool first_version = version == 1;
  const char* p = line.c_str();  // ends in a line feed and a NUL
  std::string name;
  while (*p != ' ') {
    const int high = hex_digit(p[0]), low = high < 0 ? -1 : hex_digit(p[1]);
    if (low < 0) return false;
    name.push_back(static_cast<char>(high << 4 | low));
    p += 2;
  }
  ++p;
  KnownHash entry;
  bool whole = !name.empty() && parse_number(p, ' ', &entry.size) &&
               parse_number(p, ' ', &entry.mtime_ns) && parse_number(p, ' ', &entry.ctime_ns) &&
               parse_number(p, ' ', &entry.ino);
  if (whole && !first_version && p[0] == '-' && p[1] == ' ') {
    // A file never read: no hash of its bytes.
    entry.has_hash = false;
    p += 2;
    whole = parse_image(p, version, &entry.image);
  } else {
    whole = whole && (first_version ? parse_hex(p, '\n', &entry.hash)
                                    : parse_hex(p, ' ', &entry.hash) &&
                                          parse_image(p, version, &entry.image));
  }
  if (!whole || p != line.c_str() + line.size()) return false;
  (*known)[name] = entry;
  return true;
}

// Reads a cache a piece at a time: the header first, then each record's
// line as it comes, so that only the records are held, and a file that is
// no cache is left after its first bytes.
class CacheReader {
 public:
  CacheReader(KnownHashes* known, std::size_t max_records)
      : known_(known), max_records_(max_records) {}
  // Takes the next bytes; false once the text is no cache.
  bool take(const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
      const void* found = std::memchr(data + at, '\n', size - at);
      const std::size_t end = found ? static_cast<const char*>(found) - data : size;
      line_.append(data + at, end - at + (found ? 1 : 0));
      if (line_.size() > kMaxCacheLine) return false;
      if (!found) break;
      if (!take_line()) return false;
      line_.clear();
      at = end + 1;
    }
    return true;
  }
  // Whether the text ended where a line did, after a header.
  bool whole() const { return line_.empty() && version_ != 0; }

 private:
  bool take_line() {
    if (version_ == 0) {
      if (line_ == kHeader) {
        version_ = 3;
      } else if (line_ == kSecondHeader) {
        version_ = 2;
      } else if (line_ == kFirstHeader) {
        version_ = 1;
      } else {
        return false;
      }
      return true;
    }
    if (records_++ == max_records_) return false;
    return parse_record_line(line_, version_, known_);
  }

  KnownHashes* known_;
  const std::size_t max_records_;
  std::size_t records_ = 0;
  std::string line_;
  int version_ = 0;
};

}  // namespace

bool parse_known_hashes(const std::string& text, KnownHashes* known) {
  known->clear();
  CacheReader reader(known, SIZE_MAX);
  if (!reader.take(text.data(), text.size()) || !reader.whole()) {
    known->clear();
    return false;
  }
  return true;
}

bool read_known_hashes_from(int fd, std::uint64_t size_limit, KnownHashes* known,
                            std::size_t max_records) {
  known->clear();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > size_limit)
    return false;
  CacheReader reader(known, max_records);
  std::vector<char> buffer(std::size_t{1} << 16);
  std::uint64_t total = 0;
  bool whole = true;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // A file that grows while read past its bound is not read on.
    if (n < 0 || total > size_limit || !reader.take(buffer.data(), static_cast<std::size_t>(n))) {
      whole = false;
      break;
    }
  }
  if (!whole || !reader.whole()) {
    known->clear();
    return false;
  }
  return true;
}

// Records of files since removed stay, up to this many a listed file: the
// bound on bytes alone, with a line as long as a signature makes it, would
// let a cache of short lines hold dozens a file.
constexpr std::size_t kRecordsPerFile = 8;

void read_known_hashes(int dir_fd, std::size_t describable, KnownHashes* known) {
  known->clear();
  const int fd = openat(dir_fd, kOutputNames[kHashesFile],
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid())
    read_known_hashes_from(fd, sizeof kHeader + std::uint64_t{describable} * kMaxCacheLine, known,
                           kRecordsPerFile * describable);
  close(fd);
}

}  // namespace splitmaker
