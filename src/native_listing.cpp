// os.listdir done natively: getdents64 into a buffer of a megabyte, the
// whole directory read before the names are made with the interpreter lock
// held.
#include "native_listing.h"

#include "directory_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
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
  // The whole directory is read first, with the lock released, into the
  // names alone, each ended by its null: the kernel walks its entries in
  // one tight loop, and the list is made at its final size.
  std::vector<char> buffer(std::size_t{1} << 20);
  std::vector<char> listed;
  std::size_t count = 0;
  bool read_whole = false, out_of_memory = false;
  Py_BEGIN_ALLOW_THREADS;
  read_whole = for_each_directory_entry(fd, buffer.data(), buffer.size(),
                                        [&](const char* name, std::size_t size) {
                                          try {
                                            listed.insert(listed.end(), name, name + size + 1);
                                          } catch (const std::bad_alloc&) {
                                            out_of_memory = true;
                                            return false;
                                          }
                                          ++count;
                                          return true;
                                        });
  Py_END_ALLOW_THREADS;
  close(fd);
  if (out_of_memory) {
    PyErr_NoMemory();
    return Ref();
  }
  // A directory that fails to read: os.listdir reads it again, and tells
  // how it fails.
  if (!read_whole) return by_listdir();
  std::vector<char>().swap(buffer);
  Ref names(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!names) return Ref();
  // Out of the collector's sight until every slot holds its name: a
  // collection that an allocation starts runs callbacks that may look.
  PyObject_GC_UnTrack(names.get());
  const char* name = listed.data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = std::strlen(name);
    PyObject* item = compat::listed_name(name, static_cast<Py_ssize_t>(size), path);
    if (!item) return Ref();
    PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), item);
    name += size + 1;
  }
  PyObject_GC_Track(names.get());
  return names;
}

}  // namespace splitmaker
