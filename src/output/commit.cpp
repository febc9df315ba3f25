// The commit of a split run's output files: written to temporaries, they
// replace the previous files all together or not at all, and a run killed
// between any two system calls leaves a state that the next run finishes.
//
// Invariants:
//   I1. A run holds an exclusive lock (flock) on the output directory from
//       the moment it exists until the run is over; the kernel drops it when
//       the process dies. Under the lock, whatever the tool's own names stand
//       for in the directory belongs to a run that died.
//   I2. Each file is written to a temporary in a work directory of the
//       run's own: made in the output directory, mode 0700, owned by the
//       runner, its name carrying the runner's uid, locked while the run
//       lasts and reached only through its descriptor, so that no other user
//       can put anything in it or swap what is there.
//   I3. A temporary has its final permission bits from the start.
//   I4. No output name changes before every temporary is complete and on
//       disk and the record of the moves is on disk in the work directory.
//   I5. Once the record is on disk the commit only goes forward: a run that
//       fails or dies from then on leaves the record, and the next run
//       finishes the moves.
//   I6. A recorded move is made only while the identities (device and
//       inode) of its work directory, its temporary and what it replaces
//       still match: a record never moves a file it did not make.
//   I7. A record of a format the build does not know is never passed over:
//       the run fails and names it.
//   I8. What is not the runner's own (another user's work directory or
//       record, anything that is no plain file or directory) is never used.
//
// The states of one run's output directory, each transition with the
// function that makes it:
//
//   S0 unlocked --OutputDirectory::acquire--> S1 locked (I1)
//   S1 --OutputDirectory::recover, finish_record--> S2 clean: the commits of
//      dead runs finished (I5, I6, I7), their work directories removed
//   S2 --OutputFiles::open, for each file--> S3 writing: temporaries in the
//      work directory (make_work_dir, I2, I3); a list linked onto another
//      mount gets a work directory of its own there (work_dir_for), or,
//      where none can be made, is written in place at the commit
//   S3 --OutputFiles::commit: flush, trim, fsync, close--> S4 complete
//   S4 --write_in_place, then write_record--> S5 recorded (I4): the point
//      of no return
//   S5 --OutputFiles::commit: renames, remove_noted, sync_directories, the
//      record unlinked, close_work_dirs--> S6 in place
//   S6 --OutputFiles::finish--> S7 done; the lock goes with the directory
//      descriptor
//
//   A failure in S2 to S4 --OutputFiles::discard--> S1 again: the
//   temporaries and work directories go, the previous split is intact.
//   A failure or a death in S5 leaves the record: the next run's recover
//   takes the directory from S1 to S2 with this split in place
//   (fail_recorded says so). A failure in S6 (fail_in_place) says that the
//   split is in place.
#include "commit.h"

#include "commit_record.h"
#include "failures.h"
#include "interpreter_bridge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace splitmaker {

namespace {

// Drops one line feed at the end of the file, as the trim does.
bool drop_final_newline(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_size == 0) return true;
  char last = 0;
  const ssize_t got = pread(fd, &last, 1, st.st_size - 1);
  if (got != 1) {
    if (got == 0) errno = EIO;
    return false;
  }
  return last != '\n' || ftruncate(fd, st.st_size - 1) == 0;
}

bool copy_all(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return false;
      }
      done += w;
    }
  }
}

// Whether a rename into `dest` can be made: its directory admits new
// entries from the runner, and a sticky one lets the runner replace the file
// there. False with errno set otherwise.
bool rename_reaches(const Destination& dest) {
  if (faccessat(dest.dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  struct stat dir_st;
  if (fstat(dest.dir_fd, &dir_st) != 0) return false;
  const uid_t me = geteuid();
  if ((dir_st.st_mode & S_ISVTX) && me != 0 && dest.exists && dest.st.st_uid != me &&
      dir_st.st_uid != me) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

OutputFiles::~OutputFiles() {
  discard();
}

// Where an entry's temporary goes: its destination's check, and the work
// directory that holds it, or in place.
bool OutputFiles::choose_place(Entry* e, bool own) {
  Entry& entry = *e;
  PyObject* final_path = entry.final_path.get();
  const Destination& dest = entry.dest;
  // Refuse what opening the file for writing would refuse, before anything
  // is written: a directory, a file without write permission, a directory
  // that does not admit the new file.
  if (dest.exists) {
    if (S_ISDIR(dest.st.st_mode)) {
      errno = EISDIR;
      return fail_with_errno(final_path);
    }
    // A device or a pipe (a list sent to /dev/null, say) is written to, not
    // replaced; opening it is left to then, as it may wait for a reader.
    entry.in_place = !S_ISREG(dest.st.st_mode);
    if (!entry.in_place && !own) {
      int fd = openat(dest.dir_fd, dest.base.c_str(),
                      O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail_with_errno(final_path);
      close(fd);
    }
  }
  // The output directory's work directory comes first: it holds the record,
  // and the buffers of what is written in place.
  std::size_t own_work = 0;
  if (work_dirs_.empty() && !work_dir_for(Destination(), &own_work, nullptr))
    return fail_with_errno(dir_.path());
  if (!entry.in_place && !rename_reaches(dest)) {
    // A list in a directory whose entries the run cannot change: written
    // in place, as opening it for writing would, where that is allowed.
    if (!dest.exists) return fail_with_errno(final_path);
    entry.in_place = true;
  }
  if (!entry.in_place && !work_dir_for(dest, &entry.work, &entry.in_place))
    return fail_with_errno(final_path);
  if (entry.in_place) entry.work = 0;
  return true;
}

bool OutputFiles::open(PyObject* final_path, const char* name, bool is_list, PyObject** file,
                       bool own) {
  Entry entry;
  entry.final_path = Ref::borrow(final_path);
  entry.name = name;
  entry.is_list = is_list;
  if (!resolve_destination(dir_.fd(), entry.name, &entry.dest)) return fail_with_errno(final_path);
  Destination& dest = entry.dest;

  if (!choose_place(&entry, own)) return false;

  // The temporary has its final permission bits from the start: those of the
  // file it replaces, or what open(path, "w") gives a new file. A buffer for
  // an in-place write is the run's alone.
  const bool keeps_old = dest.exists && !entry.in_place && !own;
  const mode_t mode = entry.in_place ? 0600 : keeps_old ? dest.st.st_mode & 07777 : 0666;
  const int work_fd = work_dirs_[entry.work].fd;
  entry.temp = entry.name;
  int fd =
      openat(work_fd, entry.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    entry.temp.clear();
    return fail_with_errno(dir_.path());
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    unlinkat(work_fd, entry.temp.c_str(), 0);
    errno = saved;
    return fail_with_errno(dir_.path());
  }
  entry.temp_dev = st.st_dev;
  entry.temp_ino = st.st_ino;
  entries_.push_back(std::move(entry));
  Entry& e = entries_.back();
  if (keeps_old) {
    // The owner too, where the permission to do so is there (root); elsewhere
    // the new file is the runner's, as a rewritten file would not be. The
    // mode is set after the owner, which may clear set-id bits.
    if ((dest.st.st_uid != st.st_uid || dest.st.st_gid != st.st_gid) &&
        fchown(fd, e.dest.st.st_uid, e.dest.st.st_gid) != 0)
      errno = 0;
    if (fchmod(fd, mode) != 0) {
      close(fd);
      return fail_with_errno(final_path);
    }
  }
  Ref temp_path(compat::path_from_fs_bytes(e.temp.data(), e.temp.size()));
  if (!temp_path) {
    close(fd);
    return false;
  }
  e.file = Ref(compat::open_descriptor(state.open, fd, temp_path.get(), k.mode_write));
  *file = e.file.get();
  return static_cast<bool>(e.file);
}

bool OutputFiles::add_file(PyObject* final_path, const std::string& name,
                           const std::string& content, struct stat* written, bool own) {
  Entry entry;
  entry.final_path = Ref::borrow(final_path);
  entry.name = name;
  entry.native = true;
  entry.closed = true;
  if (!resolve_destination(dir_.fd(), entry.name, &entry.dest)) return fail_with_errno(final_path);
  if (!choose_place(&entry, own)) return false;
  const Destination& dest = entry.dest;
  const bool keeps_old = dest.exists && !entry.in_place && !own;
  // A record of the tool's own is the runner's alone, as its commit record.
  const mode_t mode = entry.in_place ? 0600
                      : own          ? 0600
                      : keeps_old    ? dest.st.st_mode & 07777
                                     : 0666;
  const int work_fd = work_dirs_[entry.work].fd;
  entry.temp = entry.name;
  bool ok;
  int error, fd;
  Py_BEGIN_ALLOW_THREADS;
  fd =
      openat(work_fd, entry.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  ok = fd >= 0;
  if (ok && keeps_old && (dest.st.st_uid != geteuid() || dest.st.st_gid != getegid()) &&
      fchown(fd, dest.st.st_uid, dest.st.st_gid) != 0)
    errno = 0;
  // The mode as given, whatever the umask took of it.
  ok = ok && (!(keeps_old || own) || fchmod(fd, mode) == 0);
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && fstat(fd, written) == 0;
  error = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  Py_END_ALLOW_THREADS;
  if (fd < 0) {
    errno = error;
    return fail_with_errno(dir_.path());
  }
  entry.temp_dev = written->st_dev;
  entry.temp_ino = written->st_ino;
  entries_.push_back(std::move(entry));
  if (!ok) {
    // The temporary goes with the work directory when the run gives up.
    errno = error;
    return fail_with_errno(final_path);
  }
  return true;
}

bool OutputFiles::still_ours(const Entry& e) const {
  struct stat st;
  return fstatat(work_dirs_[e.work].fd, e.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_dev == e.temp_dev && st.st_ino == e.temp_ino;
}

bool OutputFiles::work_dir_for(const Destination& dest, std::size_t* work, bool* in_place) {
  const bool for_output_dir = dest.dir_fd < 0 || same_mount(dest.dir_fd, dir_.fd());
  const int parent = for_output_dir ? dir_.fd() : dest.dir_fd;
  struct stat parent_st = dir_.status();
  if (!for_output_dir && fstat(parent, &parent_st) != 0) return false;
  for (std::size_t i = 0; i < work_dirs_.size(); ++i) {
    const struct stat& p = work_dirs_[i].parent_st;
    if (p.st_dev == parent_st.st_dev && p.st_ino == parent_st.st_ino) {
      *work = i;
      return true;
    }
  }
  WorkDir made;
  made.parent_st = parent_st;
  made.parent_fd = openat(parent, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (made.parent_fd < 0) return false;
  if (!make_work_dir(made.parent_fd, &made.name, &made.fd) || fstat(made.fd, &made.st) != 0) {
    const int error = errno;
    close(made.parent_fd);
    if (made.fd >= 0) close(made.fd);
    errno = error;
    // A list's directory elsewhere that admits no new entry: the list is
    // written in place.
    if (!for_output_dir && in_place &&
        (error == EACCES || error == EPERM || error == EROFS || error == EXDEV)) {
      *in_place = true;
      return true;
    }
    return false;
  }
  *work = work_dirs_.size();
  work_dirs_.push_back(made);
  return true;
}

bool OutputFiles::close_work_dirs(bool remove) {
  bool ok = true;
  int error = 0;
  for (std::size_t i = work_dirs_.size(); i-- > 0;) {
    WorkDir& w = work_dirs_[i];
    if (remove && ok && !remove_work_dir(w.parent_fd, w.name, w.fd)) {
      ok = false;
      error = errno;
    }
    // A forked copy leaves the run's locks alone, as it does the output
    // directory's.
    if (!dir_.forked()) flock(w.fd, LOCK_UN);
    close(w.fd);
    close(w.parent_fd);
  }
  work_dirs_.clear();
  errno = error;
  return ok;
}

bool OutputFiles::commit(bool trim_lists) {
  if (!refuse_forked_run()) return false;
  for (Entry& e : entries_) {
    if (e.native) continue;
    if (!call_attr(e.file.get(), k.flush)) return false;
    int fd = PyObject_AsFileDescriptor(e.file.get());
    if (fd < 0) return false;
    if (trim_lists && e.is_list && !drop_final_newline(fd))
      return fail_with_errno(e.final_path.get());
    if (fsync(fd) != 0) return fail_with_errno(e.final_path.get());
    e.closed = true;
    if (!call_attr(e.file.get(), k.close)) return false;
    e.file.reset();
  }
  // The files written natively reach the disk with one sync of each file
  // system that holds them.
  for (std::size_t w = 0; w < work_dirs_.size(); ++w) {
    bool holds = false;
    for (const Entry& e : entries_) holds = holds || (e.native && e.work == w);
    if (holds && syncfs(work_dirs_[w].fd) != 0) return fail_with_errno(dir_.path());
  }
  // A temporary someone swapped for another file is never moved into place.
  for (const Entry& e : entries_) {
    if (still_ours(e)) continue;
    return fail_with_repr(PyExc_RuntimeError,
                          "the new content of %s was replaced by another file while it was written",
                          e.final_path.get());
  }
  // What a device or a pipe is sent cannot be taken back, and what it
  // refuses (a full device) must stop the run before anything is moved.
  for (Entry& e : entries_)
    if (e.in_place && !write_in_place(e)) return false;
  if (!write_record()) return false;
  // From here the commit only goes forward: whatever stops this run, the
  // record makes the next run on the directory finish the moves.
  moving_ = true;
  for (Entry& e : entries_) {
    if (e.in_place) continue;
    if (renameat(work_dirs_[e.work].fd, e.temp.c_str(), e.dest.dir_fd, e.dest.base.c_str()) != 0)
      return fail_recorded(e.final_path.get());
    e.done = true;
  }
  if (!remove_noted()) return fail_recorded(dir_.path());
  // The moves reach the disk before the record that names them goes.
  if (!sync_directories()) return fail_recorded(dir_.path());
  if (unlinkat(work_dirs_[0].fd, kRecordName, 0) != 0) return fail_recorded(dir_.path());
  // The split is in place: a failure from here on says so.
  if (!close_work_dirs(true))
    return fail_in_place(dir_.path(),
                         "the new split is in place; what is left of the run's work directory "
                         "goes with the next run on the directory");
  if (fsync(dir_.fd()) != 0)
    return fail_in_place(dir_.path(),
                         "the new split is in place, but its directory could not be synced: a "
                         "crash before the system writes it back may lose the last change");
  return true;
}

bool OutputFiles::remove(const char* name) {
  struct stat st;
  if (fstatat(dir_.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return fail_with_errno(dir_.path());
  }
  if (S_ISDIR(st.st_mode)) return true;
  removals_.push_back(Removal{name, st});
  return true;
}

// The removals, after the moves: each name only while it still stands for
// what was noted, so that a file someone put there since stays.
bool OutputFiles::remove_noted() {
  for (const Removal& r : removals_) {
    struct stat st;
    if (fstatat(dir_.fd(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (st.st_dev != r.st.st_dev || st.st_ino != r.st.st_ino) continue;
    if (unlinkat(dir_.fd(), r.name.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  return true;
}

bool OutputFiles::fail_in_place(PyObject* path, const char* what) const {
  const int error = errno;
  std::string message = std::string(strerror(error)) + "; " + what;
  return fail_with_errno_message(error, message.c_str(), path);
}

bool OutputFiles::fail_recorded(PyObject* path) const {
  const int error = errno;
  std::string message = std::string(strerror(error)) +
                        "; the new split is recorded, and the next run on the directory puts "
                        "it in place";
  return fail_with_errno_message(error, message.c_str(), path);
}

bool OutputFiles::write_in_place(Entry& e) {
  const int work_fd = work_dirs_[e.work].fd;
  int in = openat(work_fd, e.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail_with_errno(e.final_path.get());
  int flags = O_WRONLY | O_TRUNC | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  if (!e.dest.exists) flags |= O_CREAT;
  int out = -1;
  bool ok = true;
  for (;;) {
    int error;
    // A pipe waits for its reader: other threads go on meanwhile.
    Py_BEGIN_ALLOW_THREADS;
    out = openat(e.dest.dir_fd, e.dest.base.c_str(), flags, 0666);
    if (out >= 0) ok = copy_all(in, out);
    error = errno;
    Py_END_ALLOW_THREADS;
    errno = error;
    if (out >= 0 || errno != EINTR) break;
    if (PyErr_CheckSignals() < 0) {
      close(in);
      return false;
    }
  }
  ok = ok && out >= 0;
  // A file written in place reaches the disk before the record; a device or
  // a pipe has nothing to sync.
  struct stat out_st;
  if (ok && fstat(out, &out_st) != 0) ok = false;
  if (ok && S_ISREG(out_st.st_mode) && fsync(out) != 0) ok = false;
  int saved = errno;
  if (out >= 0 && close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  close(in);
  if (!ok) {
    errno = saved;
    return fail_with_errno(e.final_path.get());
  }
  if (unlinkat(work_fd, e.temp.c_str(), 0) != 0) return fail_with_errno(dir_.path());
  e.done = true;
  return true;
}

// The record of the moves, complete and on disk before the first of them:
// written under a temporary name and renamed, so that a half-written record
// is never found under the record's name. Each move names the work directory
// of its temporary, and the identities of that directory, of the temporary
// and of what it replaces, which the recovery checks before it moves
// anything.
bool OutputFiles::write_record() {
  std::vector<RecordedMove> moves;
  for (const Entry& e : entries_) {
    if (e.in_place) continue;
    const WorkDir& w = work_dirs_[e.work];
    RecordedMove move;
    move.name = e.name;
    move.work = w.name;
    move.work_st = w.st;
    move.temp_st.st_dev = e.temp_dev;
    move.temp_st.st_ino = e.temp_ino;
    if (fstatat(e.dest.dir_fd, e.dest.base.c_str(), &move.old_st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail_with_errno(e.final_path.get());
      move.old_st = {};
    }
    moves.push_back(std::move(move));
  }
  // A removal is a move without a temporary (identity 0 0) of the name
  // whose identity it records.
  for (const Removal& r : removals_) {
    RecordedMove move;
    move.name = r.name;
    move.work = work_dirs_[0].name;
    move.work_st = work_dirs_[0].st;
    move.old_st = r.st;
    moves.push_back(std::move(move));
  }
  const std::string text = record_text(moves);
  if (text.size() > kRecordLimit) {
    PyErr_SetString(PyExc_ValueError,
                    "the commit would move more files than its record can hold: fewer classes "
                    "for per-class lists");
    return false;
  }
  const int work_fd = work_dirs_[0].fd;
  int fd = openat(work_fd, kRecordTemporaryName,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_with_errno(dir_.path());
  ssize_t written = write(fd, text.data(), text.size());
  bool ok = written == static_cast<ssize_t>(text.size());
  if (!ok && written >= 0) errno = ENOSPC;
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  ok = ok && renameat(work_fd, kRecordTemporaryName, work_fd, kRecordName) == 0;
  if (!ok) {
    saved = errno;
    unlinkat(work_fd, kRecordTemporaryName, 0);
    errno = saved;
    return fail_with_errno(dir_.path());
  }
  // The record is on disk before the first move, and so are the work
  // directories it names; until that is known, a failure takes it away with
  // its work directory.
  if (fsync(work_fd) != 0) return fail_with_errno(dir_.path());
  for (std::size_t i = 1; i < work_dirs_.size(); ++i)
    if (!sync_directory(work_dirs_[i].parent_fd, work_dirs_[i].fd))
      return fail_with_errno(dir_.path());
  if (fsync(dir_.fd()) != 0) return fail_with_errno(dir_.path());
  return true;
}

void OutputFiles::finish() {
  entries_.clear();
}

// The moves themselves reach the disk with their directories.
bool OutputFiles::sync_directories() const {
  if (fsync(dir_.fd()) != 0) return false;
  std::vector<std::pair<dev_t, ino_t>> synced = {{dir_.status().st_dev, dir_.status().st_ino}};
  for (const Entry& e : entries_) {
    struct stat st;
    if (e.in_place) continue;
    if (fstat(e.dest.dir_fd, &st) != 0) return false;
    bool seen = false;
    for (const auto& d : synced) seen = seen || (d.first == st.st_dev && d.second == st.st_ino);
    if (seen) continue;
    synced.emplace_back(st.st_dev, st.st_ino);
    if (!sync_directory(e.dest.dir_fd, work_dirs_[e.work].fd)) return false;
  }
  return true;
}

void OutputFiles::discard() {
  if (entries_.empty() && work_dirs_.empty()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const bool forked = dir_.forked();
  for (Entry& e : entries_) {
    // A forked copy of the run shares the run's temporaries: what its file
    // objects still hold goes to /dev/null as they close, not into them.
    if (forked && e.file && !e.closed) {
      int fd = PyObject_AsFileDescriptor(e.file.get());
      int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || null_fd < 0 || dup3(null_fd, fd, O_CLOEXEC) < 0) {
        PyErr_Clear();
        e.file.release();  // leaked rather than flushed into the run's file
        e.closed = true;
      }
      if (null_fd >= 0) close(null_fd);
    }
    if (e.file && !e.closed) {
      // Closed here rather than by the release, which would report a failed
      // flush of the discarded data on standard error.
      if (!call_attr(e.file.get(), k.close)) PyErr_Clear();
    }
    e.file.reset();
  }
  if (forked || moving_) {
    // A forked copy leaves the run's files to the run. A run stopped among
    // its moves leaves its record and what it names to the next run, which
    // finishes them.
    entries_.clear();
    close_work_dirs(false);
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Nothing was moved: the record goes first, so that from then on nothing
  // says forward, and the previous split stands; then the work directories
  // go with what they hold. What cannot go now is left to the next run's
  // recovery.
  if (!work_dirs_.empty()) unlinkat(work_dirs_[0].fd, kRecordName, 0);
  close_work_dirs(true);
  entries_.clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace splitmaker
