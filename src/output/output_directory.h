// The output directory of a split run, locked for the run, and the file
// system steps on it that the commit and the recovery take: work
// directories, destinations behind links, syncs. The commit itself, its
// states and invariants are in commit.cpp.
#ifndef SPLITMAKER_OUTPUT_DIRECTORY_H
#define SPLITMAKER_OUTPUT_DIRECTORY_H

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
  // For a dry run, which writes nothing: opens `txt_dir` to read from it,
  // where it is there (fd() is -1 where it is not), with no lock, no
  // recovery and no sweep.
  bool look(PyObject* txt_dir);
  // Whether a run that was stopped among its moves left a commit record
  // here, which the next run's recovery finishes before it splits: `*work`
  // names its work directory. Reads only; a record of a format this build
  // does not know fails as the recovery would.
  bool pending_commit(bool* pending, std::string* work) const;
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
  bool locked_ = false;
};

// os.path.join of the parts.
Ref join_path(std::initializer_list<PyObject*> parts);

// Reads a small file of the runner's own (a regular file of the runner's,
// mode 0600, no other name; at most kRecordLimit bytes and one more) into
// `text`; found false where there is none, or nothing the runner can
// trust. False with errno set where it cannot be read.
bool read_own_file(int dir_fd, const char* name, std::string* text, bool* found);
// Creates the output directory when it is missing (with os.makedirs). A run
// that loses the race to create it to another run goes on with the
// directory the other made.
bool make_output_directory(PyObject* txt_dir);
// Makes the output directory where it is missing and takes its lock,
// starting over on the new one where it was replaced while the run waited
// (twice at most: a third replacement fails with EAGAIN).
bool make_and_acquire(PyObject* txt_dir, OutputDirectory* output_dir);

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
