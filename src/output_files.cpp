// Replacement of the output files by temporaries renamed into place.
#include "output_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace splitmaker {

namespace {

std::string dirname_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from `path` to the file they name, which need not
// exist yet (writing through a dangling link creates its target).
bool resolve_links(std::string path, std::string* out) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = path;
      return true;
    }
    char link[PATH_MAX];
    ssize_t n = readlink(path.c_str(), link, sizeof link);
    if (n < 0) return false;
    if (n == static_cast<ssize_t>(sizeof link)) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string next(link, n);
    path = next[0] == '/' ? next : dirname_of(path) + "/" + next;
  }
  errno = ELOOP;
  return false;
}

// A name no other run picks: the target's name behind a dot, and random bits.
std::string temporary_for(const std::string& target) {
  unsigned long long bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static unsigned long long counter = 0;
    bits = (static_cast<unsigned long long>(time(nullptr)) << 20) ^ ++counter;
  }
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%d-%016llx.tmp", static_cast<int>(getpid()), bits);
  return dirname_of(target) + "/." + basename_of(target) + suffix;
}

// The error opening `path` (or renaming onto it) gives, from errno.
Failure io_error(PyObject* path) {
  PyErr_SetFromErrnoWithFilenameObject(PyExc_IOError, path);
  return Failure();
}

// Writes the content of `from` into the existing file `to`.
bool copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  bool ok = out >= 0;
  char buffer[1 << 16];
  while (ok) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buffer + done, n - done);
      ok = w > 0;
      done += ok ? w : 0;
    }
  }
  int saved = errno;
  if (out >= 0 && close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  close(in);
  errno = saved;
  return ok;
}

}  // namespace

OutputFiles::~OutputFiles() {
  discard();
}

PyObject* OutputFiles::open(PyObject* final_path) {
  Entry entry;
  entry.final_path = Ref::borrow(final_path);
  Ref fs_path(compat::path_to_fs_bytes(final_path));
  if (!fs_path) return nullptr;
  if (!resolve_links(PyBytes_AS_STRING(fs_path.get()), &entry.target)) return io_error(final_path);

  // Refuse what opening the file for writing would refuse, before anything
  // is written: a directory, a file without write permission, a directory
  // that does not admit a new file.
  if (lstat(entry.target.c_str(), &entry.old) == 0) {
    entry.had_old = true;
    if (S_ISDIR(entry.old.st_mode)) {
      errno = EISDIR;
      return io_error(final_path);
    }
    // A device or a pipe (a list sent to /dev/null, say) is written to, not
    // replaced; opening it is left to then, as it may wait for a reader.
    entry.special = !S_ISREG(entry.old.st_mode);
    if (!entry.special) {
      int fd = ::open(entry.target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return io_error(final_path);
      close(fd);
    }
  } else if (errno != ENOENT) {
    return io_error(final_path);
  }
  // The temporary of a special file waits beside the path the run names,
  // not in the device's directory.
  const std::string& beside = entry.special ? PyBytes_AS_STRING(fs_path.get()) : entry.target;
  if (access(dirname_of(beside).c_str(), W_OK | X_OK) != 0) return io_error(final_path);

  entry.temp = temporary_for(beside);
  Ref temp_path(compat::path_from_fs_bytes(entry.temp.data(), entry.temp.size()));
  if (!temp_path) return nullptr;
  entry.file = Ref(compat::open_for_writing(state.open, temp_path.get(), k.mode_write));
  if (!entry.file) return nullptr;
  entries_.push_back(std::move(entry));
  return entries_.back().file.get();
}

bool OutputFiles::commit() {
  for (Entry& e : entries_) {
    if (!call_attr(e.file.get(), k.flush)) return false;
    int fd = PyObject_AsFileDescriptor(e.file.get());
    if (fd < 0) return false;
    if (fsync(fd) != 0) return io_error(e.final_path.get());
    e.closed = true;
    if (!call_attr(e.file.get(), k.close)) return false;
    e.file.reset();
  }
  for (Entry& e : entries_) {
    if (!e.had_old || e.special) continue;
    if (chmod(e.temp.c_str(), e.old.st_mode & 07777) != 0) return io_error(e.final_path.get());
    // Keeps the owner too where the permission to do so is there (root);
    // elsewhere the new file is the runner's, as a rewritten file would not be.
    if ((e.old.st_uid != geteuid() || e.old.st_gid != getegid()) &&
        chown(e.temp.c_str(), e.old.st_uid, e.old.st_gid) != 0)
      errno = 0;
  }
  for (Entry& e : entries_) {
    if (e.special) continue;
    // The old file stays reachable under a second name until the run is
    // finished, so that a failure from here on can put it back.
    if (e.had_old) {
      std::string backup = temporary_for(e.target);
      if (link(e.target.c_str(), backup.c_str()) == 0) e.backup = backup;
    }
    if (rename(e.temp.c_str(), e.target.c_str()) != 0) return io_error(e.final_path.get());
    e.renamed = true;
  }
  // Special files last: what they are sent cannot be taken back.
  for (Entry& e : entries_) {
    if (!e.special) continue;
    if (!copy_file(e.temp, e.target)) return io_error(e.final_path.get());
    unlink(e.temp.c_str());
    e.renamed = true;
  }
  sync_directories();
  return true;
}

void OutputFiles::finish() {
  for (Entry& e : entries_)
    if (!e.backup.empty()) unlink(e.backup.c_str());
  sync_directories();
  entries_.clear();
}

// The renames themselves reach the disk with their directories.
void OutputFiles::sync_directories() const {
  std::vector<std::string> synced;
  for (const Entry& e : entries_) {
    std::string dir = dirname_of(e.target);
    bool seen = false;
    for (const std::string& d : synced) seen = seen || d == dir;
    if (seen) continue;
    synced.push_back(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
}

void OutputFiles::discard() {
  if (entries_.empty()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  bool restored = false;
  for (Entry& e : entries_) {
    if (e.file && !e.closed) {
      // Closed here rather than by the release, which would report a failed
      // flush of the discarded data on standard error.
      if (!call_attr(e.file.get(), k.close)) PyErr_Clear();
    }
    e.file.reset();
    if (!e.renamed) {
      unlink(e.temp.c_str());
    } else if (!e.backup.empty()) {
      restored = rename(e.backup.c_str(), e.target.c_str()) == 0 || restored;
    } else if (!e.had_old) {
      unlink(e.target.c_str());
      restored = true;
    }
  }
  if (restored) sync_directories();
  entries_.clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace splitmaker
