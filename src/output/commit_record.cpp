// The commit record's text: a header line, then a move a line, "name work"
// and the three identities as decimal device and inode pairs.
#include "commit_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "output_names.h"

namespace splitmaker {

namespace {

constexpr char kRecordHeader[] = "splitmaker commit 2\n";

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
  if (text.compare(0, sizeof kRecordHeader - 1, kRecordHeader) != 0) return {};
  std::size_t at = sizeof kRecordHeader - 1;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return {};
    const std::string line = text.substr(at, end - at + 1);
    at = end + 1;
    RecordedMove move;
    std::size_t first = line.find(' '), second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    move.name = line.substr(0, first);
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
  return text.compare(0, header, kRecordHeader) != 0 &&
         std::string(kRecordHeader, header).compare(0, text.size(), text) != 0;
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
    text += move.name + " " + move.work + numbers;
  }
  return text;
}

}  // namespace splitmaker
