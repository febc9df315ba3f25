// The output directory: its lock, the run's work directories, the way to
// where a name's content lands, and the recovery from a run that died.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "commit_record.h"
#include "directory_entries.h"
#include "failures.h"
#include "output_directory.h"

namespace splitmaker {

namespace {

// Whether `st` is a file the runner can trust as its own: a regular file of
// the runner's, with no other name and no one else's permission bits.
bool is_own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600 &&
         st.st_nlink == 1;
}

bool is_own_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Whether no process of this pid runs (a making directory's maker died).
bool is_gone(long pid) {
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directories whose locks this process holds, and the thread that holds
// each. The interpreter's lock guards the list.
struct HeldLock {
  dev_t dev;
  ino_t ino;
  unsigned long thread;
  pid_t pid;  // of the process that took it: a forked copy inherits the list
};
std::vector<HeldLock> held_locks;

unsigned long this_thread() {
  // A long on CPython 2.7, unsigned on 3.
  return static_cast<unsigned long>(PyThread_get_thread_ident());
}

}  // namespace

bool read_own_file(int dir_fd, const char* name, std::string* text, bool* found) {
  *found = false;
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP || errno == EACCES;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  if (!is_own_file(st)) {
    close(fd);
    return true;
  }
  // Read as far as the limit and one byte beyond, which no complete
  // record has, in steps that grow with what is there.
  text->clear();
  std::size_t used = 0;
  for (;;) {
    if (used == text->size()) {
      if (used > kRecordLimit) break;
      text->resize(std::min(kRecordLimit + 1, std::max<std::size_t>(4096, used * 2)));
    }
    const ssize_t n = read(fd, &(*text)[used], text->size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  text->resize(used);
  *found = true;
  return true;
}

bool make_work_dir(int parent_fd, std::string* name, int* fd) {
  // Made and locked under a making name, then given its own: a run of
  // another output directory whose list links here sweeps the work
  // directories of dead runs it can lock, and would take one between its
  // making and its lock. A making directory is swept only once the process
  // its name holds is gone.
  std::string making;
  for (;;) {
    making = new_making_name();
    if (mkdirat(parent_fd, making.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return false;
  }
  *fd = openat(parent_fd, making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // The umask may have taken bits the run needs; no other bits are added.
  bool ok = *fd >= 0 && fstat(*fd, &st) == 0 && fchmod(*fd, 0700) == 0 &&
            flock(*fd, LOCK_EX | LOCK_NB) == 0;
  if (ok && st.st_uid != geteuid()) {
    errno = EPERM;
    ok = false;
  }
  while (ok) {
    *name = new_work_dir_name();
    if (renameat2(parent_fd, making.c_str(), parent_fd, name->c_str(), RENAME_NOREPLACE) == 0)
      return true;
    // A file system without the flag: 64 random bits make a name of its own.
    if (errno == EINVAL && renameat(parent_fd, making.c_str(), parent_fd, name->c_str()) == 0)
      return true;
    if (errno != EEXIST) ok = false;
  }
  const int saved = errno;
  if (*fd >= 0) close(*fd);
  *fd = -1;
  unlinkat(parent_fd, making.c_str(), AT_REMOVEDIR);
  errno = saved;
  return false;
}

bool same_mount(int a, int b) {
  struct statx sa, sb;
  if (statx(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &sa) != 0 ||
      statx(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &sb) != 0)
    return false;
  if (sa.stx_dev_major != sb.stx_dev_major || sa.stx_dev_minor != sb.stx_dev_minor) return false;
  // A kernel that does not tell the mount leaves the device to go by.
  return !(sa.stx_mask & sb.stx_mask & STATX_MNT_ID) || sa.stx_mnt_id == sb.stx_mnt_id;
}

Destination::Destination(Destination&& other) noexcept
    : dir_fd(other.dir_fd), base(std::move(other.base)), exists(other.exists), st(other.st) {
  other.dir_fd = -1;
}
Destination& Destination::operator=(Destination&& other) noexcept {
  if (this != &other) {
    if (dir_fd >= 0) close(dir_fd);
    dir_fd = other.dir_fd;
    other.dir_fd = -1;
    base = std::move(other.base);
    exists = other.exists;
    st = other.st;
  }
  return *this;
}
Destination::~Destination() {
  if (dir_fd >= 0) close(dir_fd);
}

bool resolve_destination(int dir_fd, const std::string& name, Destination* out) {
  Destination d;
  d.dir_fd = openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d.dir_fd < 0) return false;
  d.base = name;
  std::vector<char> link(PATH_MAX);
  for (int hops = 0; hops <= 40; ++hops) {
    if (d.base.empty() || d.base == "." || d.base == "..") {
      errno = EISDIR;
      return false;
    }
    if (fstatat(d.dir_fd, d.base.c_str(), &d.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      d.exists = false;  // writing through a dangling link creates its target
      *out = std::move(d);
      return true;
    }
    if (!S_ISLNK(d.st.st_mode)) {
      d.exists = true;
      *out = std::move(d);
      return true;
    }
    ssize_t n = readlinkat(d.dir_fd, d.base.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) == link.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string target(link.data(), n);
    std::string::size_type slash = target.rfind('/');
    if (slash != std::string::npos) {
      // An absolute directory ignores the descriptor it is opened at.
      std::string dir = slash == 0 ? "/" : target.substr(0, slash);
      int next = openat(d.dir_fd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) return false;
      close(d.dir_fd);
      d.dir_fd = next;
      target.erase(0, slash + 1);
    }
    d.base = std::move(target);
  }
  errno = ELOOP;
  return false;
}

bool sync_directory(int dir_fd, int same_fs_fd) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && same_fs_fd >= 0) return syncfs(same_fs_fd) == 0;
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return synced;
}

bool refuse_forked_run() {
  const pid_t pid = getpid();
  for (const HeldLock& held : held_locks) {
    if (held.thread != this_thread() || held.pid == pid) continue;
    PyErr_SetString(PyExc_RuntimeError,
                    "this process is a forked copy of a split run: only the process that "
                    "started the run writes its files");
    return false;
  }
  return true;
}

OutputDirectory::~OutputDirectory() {
  if (registered_) {
    for (std::size_t i = held_locks.size(); i-- > 0;) {
      if (held_locks[i].dev == st_.st_dev && held_locks[i].ino == st_.st_ino &&
          held_locks[i].thread == this_thread()) {
        held_locks.erase(held_locks.begin() + i);
        break;
      }
    }
  }
  release();
}

void OutputDirectory::release() {
  if (fd_ < 0) return;
  // The lock belongs to the open descriptor, which a child forked meanwhile
  // shares: it is let go explicitly, or it would last as long as the child.
  // A forked copy leaves the lock of the run it copied alone.
  if (locked_ && !forked()) flock(fd_, LOCK_UN);
  locked_ = false;
  close(fd_);
  fd_ = -1;
}

bool OutputDirectory::acquire(PyObject* txt_dir, bool* moved) {
  *moved = false;
  path_ = Ref::borrow(txt_dir);
  Ref fs_path(compat::path_to_fs_bytes(txt_dir));
  if (!fs_path) return false;
  // A plain read-only descriptor: the lock needs one, and so does the
  // directory's sync.
  owner_pid_ = getpid();
  fd_ = ::open(PyBytes_AS_STRING(fs_path.get()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0 || fstat(fd_, &st_) != 0) return fail_with_errno(txt_dir);

  const unsigned long thread = this_thread();
  for (const HeldLock& held : held_locks) {
    if (held.dev != st_.st_dev || held.ino != st_.st_ino || held.thread != thread) continue;
    return fail_with_repr(PyExc_RuntimeError,
                          "a split run of this thread is already writing to %s: a run inside "
                          "it would wait for itself",
                          txt_dir);
  }
  // Another run on the same directory, in this process or another, is
  // waited for; a signal ends the wait with the interpreter's exception.
  for (;;) {
    int rc, error;
    Py_BEGIN_ALLOW_THREADS;
    rc = flock(fd_, LOCK_EX);
    error = errno;
    Py_END_ALLOW_THREADS;
    if (rc == 0) {
      locked_ = true;
      break;
    }
    if (error != EINTR) {
      std::string message =
          std::string("cannot lock the output directory (") + strerror(error) + ")";
      return fail_with_errno_message(error, message.c_str(), txt_dir);
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
  // A directory moved aside while the run waited (its split kept under
  // another name) is not the one the run was asked to write: the caller
  // starts over on what the path names now.
  struct stat now;
  if (stat(PyBytes_AS_STRING(fs_path.get()), &now) != 0 || now.st_dev != st_.st_dev ||
      now.st_ino != st_.st_ino) {
    release();
    *moved = true;
    return true;
  }
  held_locks.push_back({st_.st_dev, st_.st_ino, thread, owner_pid_});
  registered_ = true;
  return recover();
}

bool remove_work_dir(int parent_fd, const std::string& name, int work_fd) {
  // A work directory holds a few files: removed as they are read, with no
  // allocation, so that even a run out of memory leaves none.
  bool removed = true;
  const int read = for_each_entry_of(work_fd, [&](const char* file, std::size_t) {
    removed = unlinkat(work_fd, file, 0) == 0 || errno == ENOENT;
    return removed;
  });
  if (read < 1 || !removed) return false;
  return unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

namespace {

// A descriptor that closes itself.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Finishes the commit that the record in the work directory `work_fd` names,
// unless its destinations show that a later run (another user's, who could
// not see the record) has written there since: then nothing more is moved.
// The work directories the record names elsewhere go once their moves are
// made; the caller removes this one.
//
// A move whose state cannot be read (its list's folder is away, a
// descriptor or a read fails) is neither done nor known undone: nothing is
// moved then, `*unreachable` names its list, errno says why, and false
// keeps the record and its temporaries for a later run.
bool OutputDirectory::finish_record(const std::string& work_name, int work_fd,
                                    const struct stat& work_st, const std::string& text,
                                    std::string* unreachable) {
  struct Step {
    const RecordedMove* move;
    Destination dest;
    OwnedFd other_dir;  // the move's own work directory, when not this one
    int from_fd = -1;   // where the temporary still is; -1 once moved
  };
  const std::vector<RecordedMove> moves = parse_record(text);
  std::vector<Step> steps;
  std::vector<const RecordedMove*> removals;
  bool current = true;
  auto cannot_reach = [&](const RecordedMove& move) {
    const int error = errno;
    *unreachable = move.name;
    errno = error;
    return false;
  };
  for (const RecordedMove& move : moves) {
    if (move.temp_st.st_dev == 0 && move.temp_st.st_ino == 0) {
      // A removal: still to do while the name stands for what it recorded;
      // gone already, or someone's new file there, it is left alone.
      struct stat there;
      if (fstatat(fd_, move.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (same_file(there, move.old_st)) removals.push_back(&move);
      } else if (errno != ENOENT) {
        return cannot_reach(move);
      }
      continue;
    }
    Step step;
    step.move = &move;
    if (!resolve_destination(fd_, move.name, &step.dest)) return cannot_reach(move);
    // A device, a pipe or a directory in the list's place is left alone.
    if (step.dest.exists && !S_ISREG(step.dest.st.st_mode)) continue;
    int from = -1;
    if (move.work == work_name) {
      if (same_file(work_st, move.work_st)) from = work_fd;
    } else {
      step.other_dir.fd = openat(step.dest.dir_fd, move.work.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Gone, or no directory there: its moves were made before it went.
      if (step.other_dir.fd < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        return cannot_reach(move);
      struct stat st;
      if (step.other_dir.fd >= 0 && fstat(step.other_dir.fd, &st) != 0) return cannot_reach(move);
      if (step.other_dir.fd >= 0 && is_own_dir(st) && same_file(st, move.work_st))
        from = step.other_dir.fd;
    }
    struct stat temp;
    const bool temp_there =
        from >= 0 && fstatat(from, move.name.c_str(), &temp, AT_SYMLINK_NOFOLLOW) == 0;
    if (from >= 0 && !temp_there && errno != ENOENT) return cannot_reach(move);
    if (temp_there && S_ISREG(temp.st_mode) && same_file(temp, move.temp_st)) {
      step.from_fd = from;
      current = current && (move.old_st.st_ino == 0
                                ? !step.dest.exists
                                : step.dest.exists && same_file(step.dest.st, move.old_st));
    } else {
      current = current && step.dest.exists && same_file(step.dest.st, move.temp_st);
    }
    steps.push_back(std::move(step));
  }
  for (Step& step : steps) {
    if (!current || step.from_fd < 0) continue;
    if (renameat(step.from_fd, step.move->name.c_str(), step.dest.dir_fd, step.dest.base.c_str()) !=
        0)
      return false;
    struct stat dir_st;
    if (fstat(step.dest.dir_fd, &dir_st) != 0) return false;
    if (!same_file(dir_st, st_) && !sync_directory(step.dest.dir_fd, step.from_fd)) return false;
  }
  for (const RecordedMove* removal : removals)
    if (current && unlinkat(fd_, removal->name.c_str(), 0) != 0 && errno != ENOENT) return false;
  for (Step& step : steps) {
    if (step.other_dir.fd < 0) continue;
    struct stat st;
    if (fstat(step.other_dir.fd, &st) != 0 || !is_own_dir(st) || !same_file(st, step.move->work_st))
      continue;
    if (!remove_work_dir(step.dest.dir_fd, step.move->work, step.other_dir.fd)) return false;
  }
  return true;
}

namespace {

bool fail_unknown_record(const std::string& work_name, PyObject* path) {
  const std::string message =
      "the split is half committed by a build of another version: " + work_name + "/" +
      kRecordName +
      " is a commit record of a format this build does not know; "
      "a run of that version finishes it";
  return fail_with_errno_message(EPROTO, message.c_str(), path);
}

}  // namespace

bool OutputDirectory::look(PyObject* txt_dir) {
  path_ = Ref::borrow(txt_dir);
  Ref fs_path(compat::path_to_fs_bytes(txt_dir));
  if (!fs_path) return false;
  owner_pid_ = getpid();
  fd_ = ::open(PyBytes_AS_STRING(fs_path.get()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) return true;
  if (fd_ < 0 || fstat(fd_, &st_) != 0) return fail_with_errno(txt_dir);
  return true;
}

bool OutputDirectory::pending_commit(bool* pending, std::string* work) const {
  *pending = false;
  if (fd_ < 0) return true;
  std::vector<std::string> work_dirs;
  if (for_each_entry_of(fd_, [&](const char* name, std::size_t) {
        if (is_own_work_dir_name(name)) work_dirs.emplace_back(name);
        return true;
      }) < 1)
    return fail_with_errno(path_.get());
  // A record in a work directory of the runner's own is what the recovery
  // finishes. Whether its run is still going is not asked: that would take
  // the work directory's lock, which a recovery starting meanwhile must
  // find free. A live run's record stands only while it moves its files.
  std::sort(work_dirs.begin(), work_dirs.end());
  for (const std::string& name : work_dirs) {
    OwnedFd dir(openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir.fd < 0 || fstat(dir.fd, &st) != 0 || !is_own_dir(st)) continue;
    std::string text;
    bool found = false;
    if (!read_own_file(dir.fd, kRecordName, &text, &found)) return fail_with_errno(path_.get());
    if (!found) continue;
    if (is_unknown_record_format(text)) return fail_unknown_record(name, path_.get());
    *pending = true;
    *work = name;
    return true;
  }
  return true;
}

// Under the lock, the tool's own names belong to runs that died: the
// runner's own work directories and temporaries. A commit record means a run died among its moves:
// they are finished, so that the directory holds the new split. Then what is left of dead runs
// goes. What is not the runner's own (another user's work directory, a record or temporary owned by
// someone else, anything that is not a plain file or directory) is never used, and stays where it
// is.
bool OutputDirectory::recover() {
  std::vector<std::string> work_dirs;
  long maker = 0;
  if (for_each_entry_of(fd_, [&](const char* name, std::size_t) {
        if (is_own_work_dir_name(name) || (is_own_making_name(name, &maker) && is_gone(maker)))
          work_dirs.emplace_back(name);
        return true;
      }) < 1)
    return fail_with_errno(path_.get());

  bool changed = false;
  for (const std::string& name : work_dirs) {
    OwnedFd work(openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (work.fd < 0 || fstat(work.fd, &st) != 0 || !is_own_dir(st)) continue;
    // A run that is still going holds its work directory locked.
    if (flock(work.fd, LOCK_EX | LOCK_NB) != 0) continue;
    std::string text;
    bool found = false;
    if (!read_own_file(work.fd, kRecordName, &text, &found)) return fail_with_errno(path_.get());
    // A record this build cannot read is never passed over: the run it
    // stopped is finished by a build that knows its format.
    if (found && is_unknown_record_format(text)) return fail_unknown_record(name, path_.get());
    std::string unreachable;
    if (found && !finish_record(name, work.fd, st, text, &unreachable)) {
      if (unreachable.empty()) return fail_with_errno(path_.get());
      // The record and its temporaries stay: the next run finishes the
      // moves once the list can be reached again.
      const int error = errno;
      const std::string message =
          "the split is half committed: a run was stopped among its moves, and " + unreachable +
          " cannot be reached (" + strerror(error) +
          "); the record stays, and the next run finishes the moves once it can be reached "
          "(tools/check_splits.py --give-up abandons them)";
      return fail_with_errno_message(error, message.c_str(), path_.get());
    }
    // The moves are on disk before the record goes with its directory.
    if (found && fsync(fd_) != 0) return fail_with_errno(path_.get());
    if (!remove_work_dir(fd_, name, work.fd)) return fail_with_errno(path_.get());
    changed = true;
  }

  if (changed && fsync(fd_) != 0) return fail_with_errno(path_.get());
  return remove_dead_work_dirs_beside_lists();
}

// A run killed before its record leaves, beside a list it links to on
// another mount, a work directory that no record leads to. Such a directory
// of the runner's own, holding no record and locked by no run (a run on
// another output directory may share that list's directory), goes.
bool OutputDirectory::remove_dead_work_dirs_beside_lists() {
  std::vector<std::pair<dev_t, ino_t>> scanned = {{st_.st_dev, st_.st_ino}};
  for (const char* name : kOutputNames) {
    Destination dest;
    struct stat dir_st;
    if (!resolve_destination(fd_, name, &dest) || fstat(dest.dir_fd, &dir_st) != 0) continue;
    bool seen = false;
    for (const auto& d : scanned)
      seen = seen || (d.first == dir_st.st_dev && d.second == dir_st.st_ino);
    if (seen) continue;
    scanned.emplace_back(dir_st.st_dev, dir_st.st_ino);
    std::vector<std::string> work_dirs;
    long maker = 0;
    const int read = for_each_entry_of(dest.dir_fd, [&](const char* name, std::size_t) {
      if (is_own_work_dir_name(name) || (is_own_making_name(name, &maker) && is_gone(maker)))
        work_dirs.emplace_back(name);
      return true;
    });
    if (read < 0) continue;  // a directory the runner cannot read holds none of its own
    if (read == 0) return fail_with_errno(path_.get());
    for (const std::string& work_name : work_dirs) {
      OwnedFd work(
          openat(dest.dir_fd, work_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st, record;
      if (work.fd < 0 || fstat(work.fd, &st) != 0 || !is_own_dir(st) ||
          flock(work.fd, LOCK_EX | LOCK_NB) != 0 ||
          fstatat(work.fd, kRecordName, &record, AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      if (!remove_work_dir(dest.dir_fd, work_name, work.fd)) return fail_with_errno(path_.get());
    }
  }
  return true;
}

Ref join_path(std::initializer_list<PyObject*> parts) {
  Ref join = global_attr(k.os, {k.path, k.join});
  if (!join) return Ref();
  return call_with(join.get(), parts);
}

// Creates the output directory when it is missing. A run that loses the race
// to create it to another run goes on with the directory the other made.
bool make_output_directory(PyObject* txt_dir) {
  Ref exists = global_attr(k.os, {k.path, k.exists});
  if (!exists) return false;
  Ref found = call(exists.get(), txt_dir);
  if (!found) return false;
  int is_there = PyObject_IsTrue(found.get());
  if (is_there < 0) return false;
  if (is_there) return true;
  Ref makedirs = global_attr(k.os, {k.makedirs});
  if (!makedirs) return false;
  if (call(makedirs.get(), txt_dir)) return true;
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref number(value ? PyObject_GetAttrString(value, "errno") : nullptr);
  const Py_ssize_t error = number ? PyNumber_AsSsize_t(number.get(), nullptr) : -1;
  PyErr_Clear();
  struct stat st;
  Ref fs_path(compat::path_to_fs_bytes(txt_dir));
  PyErr_Clear();
  if (error == EEXIST && fs_path && stat(PyBytes_AS_STRING(fs_path.get()), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return true;
  }
  PyErr_Restore(type, value, traceback);
  return false;
}

bool make_and_acquire(PyObject* txt_dir, OutputDirectory* output_dir) {
  for (int attempt = 0;; ++attempt) {
    if (!make_output_directory(txt_dir)) return false;
    bool moved = false;
    if (!output_dir->acquire(txt_dir, &moved)) return false;
    if (!moved) return true;
    if (attempt == 2) {
      fail_with_errno_message(
          EAGAIN, "the output directory was replaced while the run waited for it", txt_dir);
      return false;
    }
  }
}

}  // namespace splitmaker
