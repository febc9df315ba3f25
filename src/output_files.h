// The output directory of a split run and its five files, replaced all
// together or not at all.
//
// A run holds an exclusive lock on the output directory from the moment it
// exists until the run is over; the kernel drops it when the process dies.
// Under the lock, whatever the tool's own names stand for in the directory
// belongs to a dead run: the lock holder first finishes a commit such a run
// left half done and removes the rest.
//
// Each file is written to a temporary in a work directory of the run's own:
// made by the run inside the output directory (mode 0700, owned by the
// runner, its name carrying the runner's uid, locked while the run lasts) and
// reached only through its descriptor, so that no other user can put
// anything in it or swap what is there. The temporaries have their final
// permission bits from the start and move into place only when all five are
// complete and on disk. Between the first and the last move a durable record
// in the work directory names the moves, so that a run killed among them is
// finished by the next run. A list linked into a directory on another mount
// gets a work directory of its own there, under the same record; where that
// directory admits none, the content is written into the file in place,
// synced, before the record, as it is into a device or a pipe. Once the
// record is on disk the commit only goes forward: a run that fails or dies
// from the first move on leaves the record, and the next run finishes the
// moves.
#ifndef SPLITMAKER_OUTPUT_FILES_H
#define SPLITMAKER_OUTPUT_FILES_H

#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "module_globals.h"
#include "output_names.h"

namespace splitmaker {

// Where the content of one output name lands: a name in a directory, after
// following symbolic links as opening the name for writing would.
struct Destination {
  Destination() = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  Destination(Destination&& other) noexcept;
  Destination& operator=(Destination&& other) noexcept;
  ~Destination();

  int dir_fd = -1;  // owned; a path-only descriptor of the directory
  std::string base;
  bool exists = false;
  struct stat st {};  // of the file, when it exists
};

// The output directory, locked for one run.
class OutputDirectory {
 public:
  OutputDirectory() = default;
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;
  // Releases the lock.
  ~OutputDirectory();

  // Opens `txt_dir`, waits for its lock (with the interpreter's lock
  // released, and interruptible by signals), then finishes what a dead run
  // left. A second run on the same directory from the thread that holds it
  // is refused with RuntimeError. When the path names another directory once
  // the lock is taken (the locked one was moved away meanwhile), lets go
  // and sets `*moved` instead: the caller starts over.
  bool acquire(PyObject* txt_dir, bool* moved);
  int fd() const { return fd_; }
  // Whether this process is a copy of the run's own, forked during the run.
  bool forked() const { return getpid() != owner_pid_; }
  PyObject* path() const { return path_.get(); }
  const struct stat& status() const { return st_; }

 private:
  bool recover();
  bool finish_record(const std::string& work_name, int work_fd, const struct stat& work_st,
                     const std::string& text, std::string* unreachable);
  bool remove_dead_work_dirs_beside_lists();
  void release();

  Ref path_;
  int fd_ = -1;
  pid_t owner_pid_ = 0;
  struct stat st_ {};
  bool registered_ = false;
};

// os.path.join of the parts.
Ref join_path(std::initializer_list<PyObject*> parts);
// Creates the output directory when it is missing (with os.makedirs). A run
// that loses the race to create it to another run goes on with the
// directory the other made.
bool make_output_directory(PyObject* txt_dir);
// Makes the output directory where it is missing and takes its lock,
// starting over on the new one where it was replaced while the run waited
// (twice at most: a third replacement fails with EAGAIN).
bool make_and_acquire(PyObject* txt_dir, OutputDirectory* output_dir);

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
    bool done = false;  // renamed into place, or written in place
  };
  bool still_ours(const Entry& e) const;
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

// Syncs the directory that `dir_fd` (a path-only descriptor will do) stands
// for; false with errno set on failure. A directory the runner may change but
// not read (mode 0300) cannot be opened to sync it: then the whole file
// system is synced through `same_fs_fd`, a readable descriptor on it, when
// there is one.
bool sync_directory(int dir_fd, int same_fs_fd = -1);

// Fails with RuntimeError in a forked copy of a run that this thread is in
// (a child that returns from a rebound random.sample into the run), so that
// the copy never writes or commits what the run it copied writes.
bool refuse_forked_run();

// Makes a work directory in `parent_fd`, mode 0700, and locks it; false with
// errno set on failure.
bool make_work_dir(int parent_fd, std::string* name, int* fd);
// Removes the work directory `name` of `parent_fd`, open as `work_fd`, with
// the files in it; false with errno set on failure.
bool remove_work_dir(int parent_fd, const std::string& name, int work_fd);
// Whether two descriptors stand on one mount, where a rename reaches.
bool same_mount(int a, int b);

// Follows the links from `name` in `dir_fd` to the file that opening it for
// writing would write, which need not exist yet. Sets errno on failure.
bool resolve_destination(int dir_fd, const std::string& name, Destination* out);

}  // namespace splitmaker

#endif
