// os.listdir done natively: getdents64 into a buffer of a megabyte, the
// names made with the interpreter lock held, a buffer at a time.
#include "native_listing.h"

#include "directory_entries.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace splitmaker {

Ref list_natively(PyObject* listdir, PyObject* path) {
  auto by_listdir = [&]() { return Ref(PyObject_CallFunctionObjArgs(listdir, path, nullptr)); };
  if (!compat::is_listing_path(path)) return by_listdir();
  if (compat::audit_listing(path) < 0) return Ref();
  // A path that does not convert (an embedded null, a character the file
  // system encoding lacks): os.listdir says how, in its own words.
  Ref bytes(compat::path_to_fs_bytes(path));
  if (!bytes) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return Ref();
    PyErr_Clear();
    return by_listdir();
  }
  if (std::strlen(PyBytes_AS_STRING(bytes.get())) !=
      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())))
    return by_listdir();  // an embedded null: os.listdir says so
  int fd;
  Py_BEGIN_ALLOW_THREADS;
  fd = open(PyBytes_AS_STRING(bytes.get()), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  Py_END_ALLOW_THREADS;
  if (fd < 0) return by_listdir();
  Ref names(PyList_New(0));
  if (!names) {
    close(fd);
    return Ref();
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    long got;
    Py_BEGIN_ALLOW_THREADS;
    got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    Py_END_ALLOW_THREADS;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      // A directory that fails to read: os.listdir reads it again, and
      // tells how it fails.
      return got == 0 ? std::move(names) : by_listdir();
    }
    bool made = for_each_entry_in(buffer.data(), got, [&](const char* name, std::size_t size) {
      Ref item(compat::listed_name(name, static_cast<Py_ssize_t>(size), path));
      return item && PyList_Append(names.get(), item.get()) == 0;
    });
    if (!made) {
      close(fd);
      return Ref();
    }
  }
}

}  // namespace splitmaker
