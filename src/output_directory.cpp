// The output directory: its lock, the tool's own names in it, the way to
// where a name's content lands, and the recovery from a run that died.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "failures.h"
#include "output_files.h"

namespace splitmaker {

const char kCommitRecordName[] = ".splitmaker-commit";

namespace {

constexpr char kTemporaryPrefix[] = ".splitmaker-";
constexpr std::size_t kPrefixSize = sizeof kTemporaryPrefix - 1;
constexpr std::size_t kHexDigits = 16;
constexpr const char* kOutputNames[] = {"info.txt", "train.txt", "val.txt", "trainval.txt",
                                        "test.txt"};
// The first line of a commit record; the moves follow, one "temporary name"
// pair a line.
constexpr char kRecordHeader[] = "splitmaker commit 1\n";
constexpr std::size_t kRecordLimit = 4096;

bool is_hex(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  return true;
}

bool is_output_name(const std::string& name) {
  for (const char* known : kOutputNames)
    if (name == known) return true;
  return false;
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

// The moves of a complete commit record, or none when there is no record
// (or only something else under its name).
bool read_record(int dir_fd, std::vector<std::pair<std::string, std::string>>* moves, bool* found) {
  *found = false;
  struct stat st;
  if (fstatat(dir_fd, kCommitRecordName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return true;  // not the tool's: left alone
  int fd = openat(dir_fd, kCommitRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  std::string text(kRecordLimit + 1, '\0');
  ssize_t n = read(fd, &text[0], text.size());
  int saved = errno;
  close(fd);
  if (n < 0) {
    errno = saved;
    return false;
  }
  *found = true;
  text.resize(n);
  if (text.compare(0, sizeof kRecordHeader - 1, kRecordHeader) != 0) return true;
  std::size_t at = sizeof kRecordHeader - 1;
  std::vector<std::pair<std::string, std::string>> read_moves;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return true;
    std::size_t space = text.find(' ', at);
    if (space == std::string::npos || space > end) return true;
    std::string temp = text.substr(at, space - at), name = text.substr(space + 1, end - space - 1);
    // Only the tool's own names: nothing in a record reaches another file.
    if (!is_own_temporary(temp.c_str()) || !is_output_name(name)) return true;
    read_moves.emplace_back(std::move(temp), std::move(name));
    at = end + 1;
  }
  *moves = std::move(read_moves);
  return true;
}

}  // namespace

bool is_own_temporary(const char* name) {
  return std::strlen(name) == kPrefixSize + kHexDigits &&
         std::strncmp(name, kTemporaryPrefix, kPrefixSize) == 0 &&
         is_hex(name + kPrefixSize, kHexDigits);
}

bool is_earlier_temporary(const char* name) {
  if (name[0] != '.') return false;
  for (const char* known : kOutputNames) {
    std::size_t n = std::strlen(known);
    if (std::strncmp(name + 1, known, n) != 0 || name[1 + n] != '.') continue;
    const char* p = name + 2 + n;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits || *p != '-') return false;
    ++p;
    return std::strlen(p) == kHexDigits + 4 && is_hex(p, kHexDigits) &&
           std::strcmp(p + kHexDigits, ".tmp") == 0;
  }
  return false;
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

bool sync_directory(int dir_fd) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  if (!forked()) flock(fd_, LOCK_UN);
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
    if (rc == 0) break;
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

// Under the lock, the tool's own names belong to runs that died. A commit
// record means a run died among its moves: they are finished, so that the
// directory holds the new split. Then every temporary of a dead run goes.
bool OutputDirectory::recover() {
  std::vector<std::pair<std::string, std::string>> moves;
  bool found = false;
  if (!read_record(fd_, &moves, &found)) return fail_with_errno(path_.get());
  for (const auto& move : moves) {
    struct stat st;
    if (fstatat(fd_, move.first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;  // moved before the run died
    Destination dest;
    if (!resolve_destination(fd_, move.second, &dest)) continue;
    // A device, a pipe or a directory in the list's place is left alone.
    if (dest.exists && !S_ISREG(dest.st.st_mode)) continue;
    struct stat dir_st;
    if (fstat(dest.dir_fd, &dir_st) != 0 || dir_st.st_dev != st_.st_dev) continue;
    if (renameat(fd_, move.first.c_str(), dest.dir_fd, dest.base.c_str()) != 0)
      return fail_with_errno(path_.get());
    if (dir_st.st_ino != st_.st_ino && !sync_directory(dest.dir_fd))
      return fail_with_errno(path_.get());
  }
  if (found) {
    // The moves are on disk before the record goes; a record that cannot
    // go yet stays for the next run.
    if (fsync(fd_) != 0) return fail_with_errno(path_.get());
    if (unlinkat(fd_, kCommitRecordName, 0) != 0 && errno != ENOENT)
      return fail_with_errno(path_.get());
  }

  int scan_fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return fail_with_errno(path_.get());
  DIR* scan = fdopendir(scan_fd);
  if (!scan) {
    close(scan_fd);
    return fail_with_errno(path_.get());
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(scan)) {
    if (is_own_temporary(entry->d_name) || is_earlier_temporary(entry->d_name))
      leftovers.emplace_back(entry->d_name);
  }
  closedir(scan);
  for (const std::string& name : leftovers) {
    struct stat st;
    // Only files: whatever else carries such a name is not the tool's.
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(fd_, name.c_str(), 0);
  }
  return true;
}

}  // namespace splitmaker
