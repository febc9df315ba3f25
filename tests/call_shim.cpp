// Preloaded into a child interpreter by the tests of answers the kernel may
// give that a test cannot arrange otherwise: descriptor 0 from an open (stdin
// closed at just that moment), and a directory that refuses a new entry
// although the access check admits it (as a file system with its own rules
// may); a system random source that fails; an end at a chosen rename,
// which leaves what a killed run leaves;
// a read that waits for a release, for a test of what interrupts a scan; a
// directory whose listing fails (getdents64 through syscall); an fstat of a
// file of a chosen name that fails (or fails once the file holds something); a statx that fails (a
// kernel or a sandbox without it); threads that cannot be started; and a failing large allocation,
// for an interpreter that cannot fail its allocations on request (2.7; its small objects come from
// its own arenas, the large ones and the module's own arrays from malloc). The test arms it through
// ctypes around one call of the module; unarmed, every call passes through unchanged.
#include <dlfcn.h>
#include <stddef.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Descriptor-making calls counted since arming; -1 while not armed.
long descriptor_calls = -1;
// The call whose descriptor is to be 0; 0 for none.
long zero_at_call = 0;
// The process ends at this renameat, as a run killed there would; 0 for
// none.
long exit_at_rename = 0;
// mkdirat under a directory of this device fails with this error.
dev_t refusing_device = 0;
int refusal = 0;
// getrandom fails with this error; 0 for none.
int random_refusal = 0;
// getdents64 fails with this error once listing_reads_left reads have
// passed; 0 for none.
std::atomic<int> listing_refusal{0};
std::atomic<long> listing_reads_left{0};
// fstat of a descriptor whose path ends so fails with this error; with
// fstat_written_only, only where the file holds something.
char fstat_refused_end[64] = "";
int fstat_refusal = 0;
bool fstat_written_only = false;
// pthread_create fails with this error; 0 for none. Set for a whole
// process by SPLITMAKER_SHIM_REFUSE_THREADS in its environment.
std::atomic<int> thread_refusal{0};
// statx fails with this error; 0 for none.
int statx_refusal = 0;

// The next read of a regular file says so on hold_notify_fd and waits
// until the release pipe has a byte.
std::atomic<bool> hold_next_read{false};
int hold_notify_fd = -1;
// With a size, only a read of a regular file of that size is held.
std::atomic<long long> hold_size{-1};
int release_pipe[2] = {-1, -1};

// Allocations of at least this many bytes are counted since arming; the
// one numbered fail_at_allocation fails. -1 while not armed.
constexpr size_t kLargeAllocation = 1024;
// Atomic: the module's reading threads allocate too.
std::atomic<long> large_allocations{-1};
std::atomic<long> fail_at_allocation{0};

bool allocation_fails(size_t size) {
  if (size < kLargeAllocation || large_allocations < 0) return false;
  if (++large_allocations != fail_at_allocation) return false;
  errno = ENOMEM;
  return true;
}

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void before_descriptor_call() {
  if (descriptor_calls < 0) return;
  // The lowest free descriptor is what the call returns: freeing 0 (the
  // child's /dev/null stdin) makes it 0.
  if (++descriptor_calls == zero_at_call) close(0);
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

void shim_fail_large_allocation(long allocation) {
  large_allocations = allocation > 0 ? 0 : -1;
  fail_at_allocation = allocation;
}

void* malloc(size_t size) {
  return allocation_fails(size) ? nullptr : __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  const bool large = count != 0 && size >= kLargeAllocation / count;
  return large && allocation_fails(kLargeAllocation) ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  return allocation_fails(size) ? nullptr : __libc_realloc(block, size);
}

void shim_count_descriptors(long zero_at) {
  descriptor_calls = 0;
  zero_at_call = zero_at;
}

long shim_stop_counting() {
  const long counted = descriptor_calls;
  descriptor_calls = -1;
  zero_at_call = 0;
  return counted;
}

int shim_hold_next_read(int notify_fd) {
  if (pipe(release_pipe) != 0) return -1;
  hold_notify_fd = notify_fd;
  hold_size = -1;
  hold_next_read = true;
  return 0;
}

int shim_hold_read_of_size(int notify_fd, long long size) {
  if (pipe(release_pipe) != 0) return -1;
  hold_notify_fd = notify_fd;
  hold_size = size;
  hold_next_read = true;
  return 0;
}

void shim_release_reads() {
  const char byte = 0;
  if (write(release_pipe[1], &byte, 1) != 1) _exit(8);
}

// A handler of the C library's own for `signal_number` that releases the
// held reads, then hands the signal on to the handler before it: for a
// scan that runs on the interpreter's thread, where no Python handler can
// run until it ends.
struct sigaction before_release[NSIG];
void release_then_hand_on(int signal_number, siginfo_t* info, void* context) {
  const char byte = 0;
  if (write(release_pipe[1], &byte, 1) != 1) _exit(8);
  const struct sigaction& next = before_release[signal_number];
  if (next.sa_flags & SA_SIGINFO)
    next.sa_sigaction(signal_number, info, context);
  else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN)
    next.sa_handler(signal_number);
}
int shim_release_reads_on(int signal_number) {
  struct sigaction release;
  if (sigaction(signal_number, nullptr, &before_release[signal_number]) != 0) return -1;
  release = before_release[signal_number];
  release.sa_flags |= SA_SIGINFO;
  release.sa_sigaction = release_then_hand_on;
  return sigaction(signal_number, &release, nullptr);
}

ssize_t read(int fd, void* into, size_t size) {
  static auto real = next_definition<ssize_t (*)(int, void*, size_t)>("read");
  if (hold_next_read.exchange(false)) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (hold_size < 0 || static_cast<long long>(st.st_size) == hold_size)) {
      static const char kHeld[] = "held\n";
      char byte;
      if (write(hold_notify_fd, kHeld, sizeof kHeld - 1) < 0) _exit(8);
      // The signal that releases the read may land on this thread, and
      // interrupt the wait: it waits on.
      ssize_t got;
      while ((got = real(release_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) _exit(8);
    } else {
      hold_next_read = true;
    }
  }
  return real(fd, into, size);
}

void shim_exit_at_rename(long call) {
  exit_at_rename = call;
}

void shim_refuse_directories_on(unsigned long device, int error) {
  refusing_device = static_cast<dev_t>(device);
  refusal = error;
}

// open and openat, and their 64-bit names: the mode is there only when the
// flags create a file.
#define SHIM_OPEN(name, ...)                                                               \
  int name(__VA_ARGS__ const char* path, int flags, ...) {                                 \
    va_list args;                                                                          \
    va_start(args, flags);                                                                 \
    const mode_t mode = mode_argument(flags, args);                                        \
    va_end(args);                                                                          \
    static auto real = next_definition<int (*)(__VA_ARGS__ const char*, int, ...)>(#name); \
    before_descriptor_call();                                                              \
    return real(SHIM_DIR_ARGUMENT_##name path, flags, mode);                               \
  }
#define SHIM_DIR_ARGUMENT_open
#define SHIM_DIR_ARGUMENT_open64
#define SHIM_DIR_ARGUMENT_openat dir_fd,
#define SHIM_DIR_ARGUMENT_openat64 dir_fd,
SHIM_OPEN(open)
SHIM_OPEN(open64)
SHIM_OPEN(openat, int dir_fd, )
SHIM_OPEN(openat64, int dir_fd, )

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next_definition<int (*)(int, const char*, int, const char*)>("renameat");
  if (exit_at_rename != 0 && --exit_at_rename == 0) _exit(9);
  return real(from_dir, from, to_dir, to);
}

void shim_refuse_random(int error) {
  random_refusal = error;
}

void shim_refuse_listing(int error) {
  listing_reads_left = 0;
  listing_refusal = error;
}

// getdents64 through syscall succeeds `reads` more times, then fails.
void shim_refuse_listing_after(long reads, int error) {
  listing_reads_left = reads;
  listing_refusal = error;
}

__attribute__((constructor)) void refuse_threads_from_the_environment() {
  if (getenv("SPLITMAKER_SHIM_REFUSE_THREADS")) thread_refusal = EAGAIN;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                   void* argument) {
  static auto real =
      next_definition<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
          "pthread_create");
  if (thread_refusal != 0) return thread_refusal;
  return real(thread, attributes, run, argument);
}

void shim_refuse_statx(int error) {
  statx_refusal = error;
}

int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* st) {
  static auto real =
      next_definition<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  if (statx_refusal != 0) {
    errno = statx_refusal;
    return -1;
  }
  return real(dir_fd, path, flags, mask, st);
}

void shim_refuse_fstat_of(const char* end, int error) {
  std::strncpy(fstat_refused_end, end, sizeof fstat_refused_end - 1);
  fstat_refusal = error;
  fstat_written_only = false;
}

// The same, once the file holds something: a file the run itself writes
// is examined when it is made, empty, and again once written.
void shim_refuse_fstat_of_written(const char* end, int error) {
  shim_refuse_fstat_of(end, error);
  fstat_written_only = true;
}

int fstat(int fd, struct stat* st) {
  static auto real = next_definition<int (*)(int, struct stat*)>("fstat");
  if (fstat_refusal != 0) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    const std::size_t end = std::strlen(fstat_refused_end);
    if (n >= static_cast<ssize_t>(end) &&
        std::memcmp(path + n - end, fstat_refused_end, end) == 0 &&
        (!fstat_written_only || (real(fd, st) == 0 && st->st_size > 0))) {
      errno = fstat_refusal;
      return -1;
    }
  }
  return real(fd, st);
}

long syscall(long number, ...) {
  static auto real = next_definition<long (*)(long, ...)>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  if (number == SYS_getdents64 && listing_refusal != 0 && listing_reads_left-- <= 0) {
    errno = listing_refusal;
    return -1;
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t getrandom(void* into, size_t size, unsigned int flags) {
  static auto real = next_definition<ssize_t (*)(void*, size_t, unsigned int)>("getrandom");
  if (random_refusal != 0) {
    errno = random_refusal;
    return -1;
  }
  return real(into, size, flags);
}

int mkdirat(int dir_fd, const char* path, mode_t mode) {
  static auto real = next_definition<int (*)(int, const char*, mode_t)>("mkdirat");
  struct stat st;
  if (refusal != 0 && fstat(dir_fd, &st) == 0 && st.st_dev == refusing_device) {
    errno = refusal;
    return -1;
  }
  return real(dir_fd, path, mode);
}

}  // extern "C"
