// The output files of a split run, written to temporaries and replaced all
// together or not at all: the commit (its states and invariants are
// numbered at the head of commit.cpp).
#ifndef SPLITMAKER_COMMIT_H
#define SPLITMAKER_COMMIT_H

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "output_directory.h"

namespace splitmaker {

class OutputFiles {
 public:
  explicit OutputFiles(const OutputDirectory& dir) : dir_(dir) {}
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  // Discards whatever was not committed; a pending exception is kept.
  ~OutputFiles();

  // Opens the temporary that will replace `name` of the output directory
  // (`final_path` names it in messages), as a text file like open(path, "w").
  // Fails as opening `final_path` for writing would (a directory, no write
  // permission) without touching it. The file object in `*file` is borrowed
  // from here. A list file (`is_list`) may be trimmed at the commit. A file
  // of the tool's own (`own`, the hash cache) is replaced whoever owns the
  // old one, and is the runner's, with the bits a new file gets.
  bool open(PyObject* final_path, const char* name, bool is_list, PyObject** file,
            bool own = false);

  // Writes `content` to the temporary that will replace `name`, natively
  // and closed at once, with the bits a new file gets (or those of the file
  // it replaces): for files of which a run writes thousands, the per-class
  // lists, which hold no descriptor until the commit and reach the disk
  // there with one sync of their file system. `*written` receives the
  // temporary's state, which the file keeps once moved into place.
  // A file of the tool's own (`own`) is replaced as open() replaces one.
  bool add_file(PyObject* final_path, const std::string& name, const std::string& content,
                struct stat* written, bool own = false);

  // Notes that the output name `name` of the directory, left by an earlier
  // run, goes with the commit: the entry itself, never what a link leads to.
  // No such name (or a directory of it) notes nothing.
  bool remove(const char* name);

  // Flushes every temporary (dropping one final line feed of each list when
  // `trim_lists`), syncs and closes it, and moves them all into place. A
  // failure before the first move leaves the previous files; one from the
  // first move on leaves the record, and the next run finishes the moves.
  bool commit(bool trim_lists);
  // The run is over.
  void finish();

 private:
  // A work directory of the run, in the output directory or in the
  // directory of a list linked onto another mount.
  struct WorkDir {
    int parent_fd = -1;  // owned; a path-only descriptor of where it was made
    std::string name;
    int fd = -1;  // owned and locked
    struct stat st {
    }, parent_st{};
  };
  struct Entry {
    Ref final_path;    // the path as the run names it, for messages
    std::string name;  // the output name in the directory
    Destination dest;
    bool in_place = false;  // written into the destination, not replaced
    bool is_list = false;
    std::size_t work = 0;  // the work directory that holds the temporary
    std::string temp;      // the temporary's name there
    dev_t temp_dev = 0;    // the temporary the run created
    ino_t temp_ino = 0;
    Ref file;
    bool closed = false;
    bool native = false;  // written by add_file: synced with its file system
    bool done = false;    // renamed into place, or written in place
  };
  bool still_ours(const Entry& e) const;
  // Checks an entry's destination as opening it for writing would, and
  // chooses where its temporary goes.
  bool choose_place(Entry* entry, bool own);
  // The work directory for a temporary bound for `dest`; sets `*in_place`
  // instead where a rename could not reach it.
  bool work_dir_for(const Destination& dest, std::size_t* work, bool* in_place);
  // Removes the work directories with what they still hold (`remove`), and
  // lets go of them; false with errno set when one cannot go.
  bool close_work_dirs(bool remove);
  bool write_in_place(Entry& e);
  bool write_record();
  bool sync_directories() const;
  // Fails with the IOError of errno, saying that the recorded commit is
  // left for the next run.
  bool fail_recorded(PyObject* path) const;
  // Fails with the IOError of errno once the split is in place, saying so
  // with `what`.
  bool fail_in_place(PyObject* path, const char* what) const;
  void discard();

  // An output name that goes with the commit, and what stood there when
  // it was noted.
  struct Removal {
    std::string name;
    struct stat st {};
  };
  bool remove_noted();

  const OutputDirectory& dir_;
  std::vector<Removal> removals_;
  std::vector<WorkDir> work_dirs_;  // the first one, in the output directory, holds the record
  std::vector<Entry> entries_;
  bool moving_ = false;  // the first move was tried: no way back
};

}  // namespace splitmaker

#endif
