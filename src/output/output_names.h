// The names the tool writes in an output directory: the five files, and its
// own hidden names. The one place where a new name is added.
#ifndef SPLITMAKER_OUTPUT_NAMES_H
#define SPLITMAKER_OUTPUT_NAMES_H

#include <cstddef>
#include <string>

// X(member, text): the five files, in the order the run opens them, then
// the files a run that looks for duplicates writes beside them: the clusters
// it joined and the cache of what it learned of the images; then the table
// of a run that reads labels, and the tool's record of the per-class lists
// it wrote.
#define SPLITMAKER_OUTPUT_FILES(X)     \
  X(info_txt, "info.txt")              \
  X(train_txt, "train.txt")            \
  X(val_txt, "val.txt")                \
  X(train_val_txt, "trainval.txt")     \
  X(test_txt, "test.txt")              \
  X(duplicates_txt, "duplicates.txt")  \
  X(hashes_name, ".splitmaker-hashes") \
  X(classes_txt, "classes.txt")        \
  X(class_lists_name, ".splitmaker-class-lists")

namespace splitmaker {

enum OutputFile {
  kInfoFile,
  kTrainFile,
  kValFile,
  kTrainValFile,
  kTestFile,
  kDuplicatesFile,
  kHashesFile,
  kClassesFile,
  kClassListsFile,
  kOutputFileCount
};
extern const char* const kOutputNames[kOutputFileCount];
// One of the names above, or a per-class list's.
bool is_output_name(const std::string& name);

// A per-class list: `<class>_<split>.txt`, the split train, val, trainval or
// test, the class a name that can be part of a file name (not empty, at most
// 100 bytes, no '/', no NUL, no leading '.').
constexpr const char* kClassListSplits[4] = {"train", "val", "trainval", "test"};
std::string class_list_name(const std::string& class_name, int split);
bool is_class_list_name(const std::string& name);

// A work directory of a run: ".splitmaker-", the runner's uid, "-" and 16
// hex digits, a new one for each run. In it, a temporary has the output name
// it replaces, and the commit record is kRecordName, written as
// kRecordTemporaryName first.
std::string new_work_dir_name();
bool is_own_work_dir_name(const char* name);
// A work directory is made under a name of its own, ".making-" and the pid
// of the run that makes it after a work directory's name, and given a work
// directory's name once that run holds it locked: a sweep takes a making
// directory only once the process that made it is gone.
std::string new_making_name();
bool is_own_making_name(const char* name, long* pid);
extern const char kRecordName[];
extern const char kRecordTemporaryName[];

}  // namespace splitmaker

#endif
