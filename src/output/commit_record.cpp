// The commit record's text: a header line, then a move a line, "name work"
// and the three identities as decimal device and inode pairs. A name's
// blanks, controls and '%' are written as %XX (a class's name may hold a
// space); a record of the format before, which had only names without them,
// is read as it was written.
#include "commit_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "output_names.h"

namespace splitmaker {

namespace {

constexpr char kRecordHeader[] = "splitmaker commit 3\n";
constexpr char kEarlierHeader[] = "splitmaker commit 2\n";

bool needs_escape(unsigned char c) {
  return c <= ' ' || c == '%' || c == 0x7f;
}

}  // namespace

std::string escaped_name(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    if (!needs_escape(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// False for an escape cut short or of no hex digits, or a byte written
// plain that should have been escaped.
bool unescaped_name(const std::string& text, std::string* name) {
  name->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (needs_escape(static_cast<unsigned char>(text[i]))) return false;
      *name += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

namespace {

// A device and an inode, each digits only (strtoull alone would take
// blanks and a sign before them).
bool parse_identity(const char*& p, struct stat* st) {
  char* end;
  errno = 0;
  if (*p < '0' || *p > '9') return false;
  unsigned long long dev = std::strtoull(p, &end, 10);
  if (end == p || *end != ' ' || errno) return false;
  p = end + 1;
  if (*p < '0' || *p > '9') return false;
  unsigned long long ino = std::strtoull(p, &end, 10);
  if (end == p || (*end != ' ' && *end != '\n') || errno) return false;
  p = end + (*end == ' ');
  st->st_dev = static_cast<dev_t>(dev);
  st->st_ino = static_cast<ino_t>(ino);
  return true;
}

}  // namespace

std::vector<RecordedMove> parse_record(const std::string& text) {
  std::vector<RecordedMove> moves;
  const bool earlier = text.compare(0, sizeof kEarlierHeader - 1, kEarlierHeader) == 0;
  if (!earlier && text.compare(0, sizeof kRecordHeader - 1, kRecordHeader) != 0) return {};
  std::size_t at = sizeof kRecordHeader - 1;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return {};
    const std::string line = text.substr(at, end - at + 1);
    at = end + 1;
    RecordedMove move;
    std::size_t first = line.find(' '), second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    if (earlier)
      move.name = line.substr(0, first);
    else if (!unescaped_name(line.substr(0, first), &move.name))
      return {};
    move.work = line.substr(first + 1, second - first - 1);
    if (!is_output_name(move.name) || !is_own_work_dir_name(move.work.c_str())) return {};
    const char* p = line.c_str() + second + 1;
    if (!parse_identity(p, &move.work_st) || !parse_identity(p, &move.temp_st) ||
        !parse_identity(p, &move.old_st) || *p != '\n')
      return {};
    moves.push_back(std::move(move));
  }
  return moves;
}

bool is_unknown_record_format(const std::string& text) {
  // A record cut short within its header was never complete: no move was
  // made after it.
  const std::size_t header = sizeof kRecordHeader - 1;
  for (const char* known : {kRecordHeader, kEarlierHeader})
    if (text.compare(0, header, known) == 0 ||
        std::string(known, header).compare(0, text.size(), text) == 0)
      return false;
  return true;
}

std::string record_text(const std::vector<RecordedMove>& moves) {
  std::string text = kRecordHeader;
  char numbers[160];
  for (const RecordedMove& move : moves) {
    std::snprintf(numbers, sizeof numbers, " %llu %llu %llu %llu %llu %llu\n",
                  static_cast<unsigned long long>(move.work_st.st_dev),
                  static_cast<unsigned long long>(move.work_st.st_ino),
                  static_cast<unsigned long long>(move.temp_st.st_dev),
                  static_cast<unsigned long long>(move.temp_st.st_ino),
                  static_cast<unsigned long long>(move.old_st.st_dev),
                  static_cast<unsigned long long>(move.old_st.st_ino));
    text += escaped_name(move.name) + " " + move.work + numbers;
  }
  return text;
}

}  // namespace splitmaker
