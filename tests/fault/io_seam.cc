/*
 * Stands between the library and the system's file calls: each __wrap_ function asks enter()
 * whether this attempt fails, then hands it to its __real_ counterpart, with transfer sizes
 * trimmed by cut(). ioArm() loads a plan, ties it to the calling thread and zeroes the counters;
 * ioDisarm() turns the wrappers back into plain pass-throughs. All wrappers share that one plan,
 * so a new one replaces the last. A call that enter() fails has no effect on files or descriptors,
 * except close, which still releases its descriptor.
 */
#include "fault/io_seam.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <thread>

extern "C" {
// With --wrap=open the linker sends calls of open to __wrap_open and resolves __real_open to the
// function itself. It matches unmangled names, so these declarations and the wrappers need C
// linkage.
int __real_open(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t size);
ssize_t __real_pread(int fd, void* buffer, size_t size, off_t offset);
ssize_t __real_write(int fd, const void* buffer, size_t size);
ssize_t __real_writev(int fd, const struct iovec* iov, int count);
ssize_t __real_pwrite(int fd, const void* buffer, size_t size, off_t offset);
ssize_t __real_sendfile(int out, int in, off_t* offset, size_t size);
ssize_t __real_copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_close(int fd);
int __real_rename(const char* from, const char* to);
int __real_renameat(int fromDir, const char* from, int toDir, const char* to);
int __real_link(const char* from, const char* to);
int __real_linkat(int fromDir, const char* from, int toDir, const char* to, int flags);
int __real_unlink(const char* path);
int __real_ftruncate(int fd, off_t length);
int __real_fchmod(int fd, mode_t mode);
int __real_mkostemp(char* pattern, int flags);
int __real_fstat(int fd, struct stat* st);
off_t __real_lseek(int fd, off_t offset, int whence);
}

namespace dkim_fault {
namespace {

// Read by every thread that does I/O (a test's drain thread too): atomics.
std::atomic<bool> armed{false};
// Not atomic: it is read only after seen() has confirmed the arming thread, the one that wrote it.
IoPlan plan;
// Only the arming thread's calls are seen: the library works on its caller's thread, and a
// test's helper threads (draining a pipe) must run undisturbed.
std::thread::id armedThread;
std::atomic<long> calls[kIoCount];
// Interrupt every other attempt: an attempt after an EINTR runs.
std::atomic<bool> interruptNext[kIoCount];

// Indexed by the value of Io, so the order must follow the enum; a new enumerator needs its name
// at the same position.
constexpr const char* kNames[kIoCount] = {
    "open",     "openat", "read",   "pread",     "write",    "writev",   "pwrite",   "sendfile",
    "copy_file_range", "fsync", "fdatasync", "close", "rename", "renameat", "link",   "linkat",
    "unlink",   "ftruncate", "fchmod", "mkostemp", "fstat",  "lseek",
};

// Decides what the current call does: -1 with errno set to fail it, else 0 to run it.
bool seen() { return armed.load() && std::this_thread::get_id() == armedThread; }

// Order matters: the attempt is counted first, then may be interrupted, and only then is compared
// with failAt. With interrupt set, attempts 1, 3, 5 of a resumable function return EINTR before
// that comparison, so a failAt of 2 hits the first attempt that would have run.
int enter(Io io, bool resumable) {
  if (!seen()) return 0;
  const int index = static_cast<int>(io);
  const long number = calls[index].fetch_add(1) + 1;
  // exchange() reads the flag and clears it in one step: false means the previous attempt was not
  // interrupted, so this one is; true means this is the retry, which goes on.
  if (resumable && plan.interrupt && interruptNext[index].exchange(false) == false) {
    // The attempt after this one runs.
    interruptNext[index].store(true);
    errno = EINTR;
    return -1;
  }
  if (resumable && plan.interrupt) interruptNext[index].store(false);
  // Equality makes the failure happen once; later calls run again. Numbers start at 1, so a failAt
  // of 0 matches no call, and neither does kCount, which no wrapper passes.
  if (io == plan.failing && number == plan.failAt) {
    errno = plan.failErrno;
    return -1;
  }
  return 0;
}

// Shrinks a request before the real call rather than its result afterwards, so the file offset and
// the returned count agree. With maxTransfer 100, a request for 4096 bytes becomes 100 and one for
// 60 stays 60.
size_t cut(size_t size) {
  if (!seen() || plan.maxTransfer == 0 || size <= plan.maxTransfer) return size;
  return plan.maxTransfer;
}

}  // namespace

// kCount lies one past the end of the table, hence the separate case.
const char* ioName(Io io) { return io == Io::kCount ? "none" : kNames[static_cast<int>(io)]; }

void ioArm(const IoPlan& newPlan) {
  plan = newPlan;
  armedThread = std::this_thread::get_id();
  for (int i = 0; i < kIoCount; ++i) {
    calls[i].store(0);
    interruptNext[i].store(false);
  }
  // Stored last, so that a thread that sees armed as true also sees the new armedThread and the
  // zeroed counters.
  armed.store(true);
}

// Leaves the counters as they are, so ioCalls() can be read after the window closes, until the
// next ioArm().
void ioDisarm() { armed.store(false); }

// Takes a real function only: kCount would index past the array.
long ioCalls(Io io) { return calls[static_cast<int>(io)].load(); }

}  // namespace dkim_fault

using dkim_fault::Io;
using dkim_fault::cut;
using dkim_fault::enter;

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // The mode argument exists only when a file may be created, and reading it otherwise is
  // undefined. O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared; a plain
  // O_DIRECTORY open has no mode.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (enter(Io::kOpen, true) != 0) return -1;
  // Passing a mode of 0 is harmless without a creating flag, since open then ignores it.
  return __real_open(path, flags, mode);
}

int __wrap_openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (enter(Io::kOpenat, true) != 0) return -1;
  return __real_openat(dir, path, flags, mode);
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  if (enter(Io::kRead, true) != 0) return -1;
  return __real_read(fd, buffer, cut(size));
}

ssize_t __wrap_pread(int fd, void* buffer, size_t size, off_t offset) {
  if (enter(Io::kPread, true) != 0) return -1;
  return __real_pread(fd, buffer, cut(size), offset);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  if (enter(Io::kWrite, true) != 0) return -1;
  return __real_write(fd, buffer, cut(size));
}

ssize_t __wrap_writev(int fd, const struct iovec* iov, int count) {
  if (enter(Io::kWritev, true) != 0) return -1;
  // cut() cannot serve here because the size is spread over the pieces, so the same pass-through
  // conditions are tested directly.
  if (!dkim_fault::seen() || dkim_fault::plan.maxTransfer == 0) return __real_writev(fd, iov, count);
  // A short gather: the first pieces, the last one cut, up to the transfer limit.
  struct iovec shortened[64];
  size_t left = dkim_fault::plan.maxTransfer;
  int n = 0;
  for (int i = 0; i < count && n < 64 && left > 0; ++i) {
    // Pieces are copied so that the caller's array stays intact for its retry. With a limit of 10,
    // pieces of 4, 4 and 8 bytes go out as 4, 4 and 2, and the caller sees a short write of at
    // most 10.
    shortened[n] = iov[i];
    if (shortened[n].iov_len > left) shortened[n].iov_len = left;
    left -= shortened[n].iov_len;
    ++n;
  }
  return __real_writev(fd, shortened, n);
}

ssize_t __wrap_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  if (enter(Io::kPwrite, true) != 0) return -1;
  return __real_pwrite(fd, buffer, cut(size), offset);
}

ssize_t __wrap_sendfile(int out, int in, off_t* offset, size_t size) {
  if (enter(Io::kSendfile, true) != 0) return -1;
  return __real_sendfile(out, in, offset, cut(size));
}

ssize_t __wrap_copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags) {
  if (enter(Io::kCopyFileRange, true) != 0) return -1;
  return __real_copy_file_range(in, inOffset, out, outOffset, cut(size), flags);
}

// Passed as not resumable, like the calls below: the plan's interrupt never touches them, and they
// fail only through failing and failAt.
int __wrap_fsync(int fd) { return enter(Io::kFsync, false) != 0 ? -1 : __real_fsync(fd); }
int __wrap_fdatasync(int fd) { return enter(Io::kFdatasync, false) != 0 ? -1 : __real_fdatasync(fd); }

int __wrap_close(int fd) {
  if (enter(Io::kClose, false) != 0) {
    // A failed close still releases the descriptor on Linux.
    const int saved = errno;
    (void)__real_close(fd);
    // The real close may set errno itself, which would hide the planned error.
    errno = saved;
    return -1;
  }
  return __real_close(fd);
}

int __wrap_rename(const char* from, const char* to) {
  return enter(Io::kRename, false) != 0 ? -1 : __real_rename(from, to);
}
int __wrap_renameat(int fromDir, const char* from, int toDir, const char* to) {
  return enter(Io::kRenameat, false) != 0 ? -1 : __real_renameat(fromDir, from, toDir, to);
}
int __wrap_link(const char* from, const char* to) { return enter(Io::kLink, false) != 0 ? -1 : __real_link(from, to); }
int __wrap_linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return enter(Io::kLinkat, false) != 0 ? -1 : __real_linkat(fromDir, from, toDir, to, flags);
}
// A planned failure leaves the file in place, so a caller's clean-up by unlink can be seen to
// fail.
int __wrap_unlink(const char* path) { return enter(Io::kUnlink, false) != 0 ? -1 : __real_unlink(path); }
int __wrap_ftruncate(int fd, off_t length) {
  return enter(Io::kFtruncate, false) != 0 ? -1 : __real_ftruncate(fd, length);
}
int __wrap_fchmod(int fd, mode_t mode) { return enter(Io::kFchmod, false) != 0 ? -1 : __real_fchmod(fd, mode); }
int __wrap_mkostemp(char* pattern, int flags) {
  return enter(Io::kMkostemp, false) != 0 ? -1 : __real_mkostemp(pattern, flags);
}
int __wrap_fstat(int fd, struct stat* st) { return enter(Io::kFstat, false) != 0 ? -1 : __real_fstat(fd, st); }
off_t __wrap_lseek(int fd, off_t offset, int whence) {
  return enter(Io::kLseek, false) != 0 ? -1 : __real_lseek(fd, offset, whence);
}

}  // extern "C"
