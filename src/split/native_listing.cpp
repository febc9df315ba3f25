// os.listdir done natively: the directory is read with getdents64 on a
// thread of its own, into a ring of buffers, while this thread, with the
// interpreter lock held, makes the names of the buffers read before. The
// kernel's part of a listing (two thirds of it for a large directory on a
// real disk) then overlaps the interpreter's instead of following it.
#include "native_listing.h"

#include "directory_entries.h"
#include "slot_ring.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace splitmaker {

namespace {

constexpr std::size_t kBufferSize = std::size_t{256} << 10;
constexpr int kBuffers = 4;

// A buffer of entries and what getdents64 said of it: > 0 the bytes it
// holds, 0 at the end, < 0 when the read failed.
struct EntryBuffer {
  char* bytes = nullptr;
  long got = 0;
};

long read_entries_into(int fd, char* into) {
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, into, kBufferSize);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Fills the buffers in turn until the end or a failure, which is the last
// buffer's word. Touches no interpreter object.
void read_directory(int fd, SlotRing<EntryBuffer, kBuffers>& ring) {
  while (EntryBuffer* buffer = ring.to_fill()) {
    buffer->got = read_entries_into(fd, buffer->bytes);
    ring.filled();
    if (buffer->got <= 0) return;
  }
}

}  // namespace

Ref list_natively(PyObject* listdir, PyObject* path, std::vector<std::string>* not_regular) {
  auto by_listdir = [&]() {
    if (not_regular) not_regular->clear();
    return Ref(PyObject_CallFunctionObjArgs(listdir, path, nullptr));
  };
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
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  Ref names(PyList_New(0));
  if (!names) return Ref();
  std::unique_ptr<char[]> memory(new (std::nothrow) char[kBufferSize * kBuffers]);
  if (!memory) {
    PyErr_NoMemory();
    return Ref();
  }
  // Declared after the descriptor's closer: the reading is stopped first.
  SlotRing<EntryBuffer, kBuffers> ring;
  for (int i = 0; i < kBuffers; ++i) ring.slot(i).bytes = memory.get() + kBufferSize * i;
  enum { kReading, kListed, kReadFailed, kFailed } end = kReading;
  ring.run([fd](SlotRing<EntryBuffer, kBuffers>& r) { read_directory(fd, r); },
           [&](const EntryBuffer& buffer) {
             if (buffer.got <= 0) {
               end = buffer.got == 0 ? kListed : kReadFailed;
               return false;
             }
             const bool made = for_each_typed_entry_in(
                 buffer.bytes, buffer.got,
                 [&](const char* name, std::size_t size, unsigned char type) {
                   Ref item(compat::listed_name(name, static_cast<Py_ssize_t>(size), path));
                   if (!item || PyList_Append(names.get(), item.get()) != 0) return false;
                   if (!not_regular || type == DT_REG || type == DT_UNKNOWN) return true;
                   try {
                     not_regular->emplace_back(name, size);
                   } catch (const std::bad_alloc&) {
                     PyErr_NoMemory();
                     return false;
                   }
                   return true;
                 });
             if (!made) end = kFailed;
             return made;
           });
  // A directory that fails to read: os.listdir reads it again, and tells
  // how it fails.
  if (end == kReadFailed) return by_listdir();
  if (end == kFailed) return Ref();
  return names;
}

}  // namespace splitmaker
