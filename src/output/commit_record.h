// The commit record: the moves a commit makes, written to disk before the
// first of them by the commit and read by the recovery of a later run.
#ifndef SPLITMAKER_COMMIT_RECORD_H
#define SPLITMAKER_COMMIT_RECORD_H

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace splitmaker {

// One move: the temporary `name` in the work directory `work` (the record's
// own, or one in the directory the output name leads to) goes to the output
// name `name`. The identities (device and inode) say which files these are:
// the work directory, the temporary, and what stood at the destination when
// the record was written (none: old.st_ino == 0). A move without a
// temporary (temp_st 0 0) is a removal: the output name itself goes, while
// it still stands for old_st.
struct RecordedMove {
  std::string name, work;
  struct stat work_st {};
  struct stat temp_st {};
  struct stat old_st {};
};

// A reader takes no more than this of a record, and a commit whose record
// would be larger fails before it moves anything: a few hundred thousand
// moves, which the per-class lists of tens of thousands of classes make.
constexpr std::size_t kRecordLimit = std::size_t{64} << 20;

// A name as the tool's records write it: blanks, controls and '%' as %XX;
// and back, false where the text is no such name.
std::string escaped_name(const std::string& name);
bool unescaped_name(const std::string& text, std::string* name);

std::string record_text(const std::vector<RecordedMove>& moves);
// The moves of a complete record whose names are all the tool's own; none
// otherwise.
std::vector<RecordedMove> parse_record(const std::string& text);
// Whether `text` is a record of a format this build does not know: neither
// of its own format nor cut short within its header.
bool is_unknown_record_format(const std::string& text);

}  // namespace splitmaker

#endif
