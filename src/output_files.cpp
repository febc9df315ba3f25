// Replacement of the output files by temporaries moved into place.
#include "output_files.h"

#include "failures.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>

namespace splitmaker {

namespace {

// A new name of the tool's own pattern, which no other run picks.
std::string new_name() {
  unsigned long long bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static unsigned long long counter = 0;
    bits = (static_cast<unsigned long long>(time(nullptr)) << 20) ^
           (static_cast<unsigned long long>(getpid()) << 44) ^ ++counter;
  }
  char name[32];
  std::snprintf(name, sizeof name, ".splitmaker-%016llx", bits);
  return name;
}

// Creates a file of a new name in `dir_fd`, exclusively and without
// following links, readable and writable by the run. Returns its descriptor.
int create_temporary(int dir_fd, mode_t mode, std::string* name) {
  for (;;) {
    *name = new_name();
    int fd =
        openat(dir_fd, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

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

bool same_directory(int fd, const struct stat& dir) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == dir.st_dev && st.st_ino == dir.st_ino;
}

}  // namespace

OutputFiles::~OutputFiles() {
  discard();
}

bool OutputFiles::open(PyObject* final_path, const char* name, bool is_list, PyObject** file) {
  Entry entry;
  entry.final_path = Ref::borrow(final_path);
  entry.name = name;
  entry.is_list = is_list;
  if (!resolve_destination(dir_.fd(), entry.name, &entry.dest)) return fail_with_errno(final_path);
  Destination& dest = entry.dest;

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
    if (!entry.in_place) {
      int fd = openat(dest.dir_fd, dest.base.c_str(),
                      O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail_with_errno(final_path);
      close(fd);
    }
  }
  if (!entry.in_place && !same_directory(dest.dir_fd, dir_.status())) {
    struct stat dir_st;
    if (fstat(dest.dir_fd, &dir_st) != 0) return fail_with_errno(final_path);
    // A move cannot cross file systems: a linked list elsewhere is written
    // to in place.
    entry.in_place = dir_st.st_dev != dir_.status().st_dev;
    if (!entry.in_place && faccessat(dest.dir_fd, ".", W_OK | X_OK, 0) != 0)
      return fail_with_errno(final_path);
  }

  // The temporary has its final permission bits from the start: those of the
  // file it replaces, or what open(path, "w") gives a new file. A buffer for
  // an in-place write is the run's alone.
  const bool keeps_old = dest.exists && !entry.in_place;
  const mode_t mode = entry.in_place ? 0600 : keeps_old ? dest.st.st_mode & 07777 : 0666;
  int fd = create_temporary(dir_.fd(), mode, &entry.temp);
  if (fd < 0) {
    entry.temp.clear();
    return fail_with_errno(dir_.path());
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    unlinkat(dir_.fd(), entry.temp.c_str(), 0);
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

bool OutputFiles::still_ours(const Entry& e) const {
  struct stat st;
  return fstatat(dir_.fd(), e.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == e.temp_dev && st.st_ino == e.temp_ino;
}

bool OutputFiles::commit(bool trim_lists) {
  if (!refuse_forked_run()) return false;
  for (Entry& e : entries_) {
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
    if (renameat(dir_.fd(), e.temp.c_str(), e.dest.dir_fd, e.dest.base.c_str()) != 0)
      return fail_recorded(e.final_path.get());
    e.done = true;
  }
  // The moves reach the disk before the record that names them goes.
  if (!sync_directories()) return fail_recorded(dir_.path());
  if (unlinkat(dir_.fd(), kCommitRecordName, 0) != 0) return fail_recorded(dir_.path());
  record_written_ = false;
  if (fsync(dir_.fd()) != 0) return fail_with_errno(dir_.path());
  return true;
}

bool OutputFiles::fail_recorded(PyObject* path) const {
  const int error = errno;
  std::string message = std::string(strerror(error)) +
                        "; the new split is recorded, and the next run on the directory puts "
                        "it in place";
  return fail_with_errno_message(error, message.c_str(), path);
}

bool OutputFiles::write_in_place(Entry& e) {
  int in = openat(dir_.fd(), e.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
  if (still_ours(e)) unlinkat(dir_.fd(), e.temp.c_str(), 0);
  e.done = true;
  return true;
}

// The record of the moves, complete and on disk before the first of them:
// written under a temporary name and renamed, so that a half-written record
// is never found under the record's name.
bool OutputFiles::write_record() {
  std::string text = "splitmaker commit 1\n";
  for (const Entry& e : entries_)
    if (!e.in_place) text += e.temp + " " + e.name + "\n";
  std::string temp;
  int fd = create_temporary(dir_.fd(), 0600, &temp);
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
  ok = ok && renameat(dir_.fd(), temp.c_str(), dir_.fd(), kCommitRecordName) == 0;
  if (!ok) {
    saved = errno;
    unlinkat(dir_.fd(), temp.c_str(), 0);
    errno = saved;
    return fail_with_errno(dir_.path());
  }
  // The record is on disk before the first move; until that is known it
  // goes again with the temporaries.
  record_written_ = true;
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
    if (!sync_directory(e.dest.dir_fd)) return false;
  }
  return true;
}

void OutputFiles::discard() {
  if (entries_.empty()) return;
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
    PyErr_Restore(type, value, traceback);
    return;
  }
  for (Entry& e : entries_)
    if (!e.done && !e.temp.empty() && still_ours(e)) unlinkat(dir_.fd(), e.temp.c_str(), 0);
  if (record_written_) {
    // Nothing was moved: without its record the previous split stands.
    unlinkat(dir_.fd(), kCommitRecordName, 0);
    fsync(dir_.fd());
  }
  entries_.clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace splitmaker
