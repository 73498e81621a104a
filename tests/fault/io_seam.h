// A link-time seam around the library's file I/O, for a test binary linked with
// -Wl,--wrap=<function> for each function below (see tests/CMakeLists.txt): while armed, the k-th
// call of a function can fail with a chosen errno, every resumable call (open, read, pread,
// write, writev, pwrite, sendfile, copy_file_range) can be interrupted once (EINTR) before it
// runs, and transfers can be cut short. Calls outside the armed window, and those of threads
// other than the one that armed the seam, pass straight through.
#ifndef DKIM_TESTS_FAULT_IO_SEAM_H_
#define DKIM_TESTS_FAULT_IO_SEAM_H_

#include <cstddef>

namespace dkim_fault {

enum class Io {
  kOpen,
  kOpenat,
  kRead,
  kPread,
  kWrite,
  kWritev,
  kPwrite,
  kSendfile,
  kCopyFileRange,
  kFsync,
  kFdatasync,
  kClose,
  kRename,
  kRenameat,
  kLink,
  kLinkat,
  kUnlink,
  kFtruncate,
  kFchmod,
  kMkostemp,
  kFstat,
  kLseek,
  kCount,
};
inline constexpr int kIoCount = static_cast<int>(Io::kCount);
const char* ioName(Io io);

struct IoPlan {
  Io failing = Io::kCount;  // the function whose call number `failAt` fails (kCount: none)
  long failAt = 0;
  int failErrno = 5;        // EIO
  bool interrupt = false;   // every resumable call fails once with EINTR before it runs
  size_t maxTransfer = 0;   // > 0: a transfer moves at most this many bytes per call
};

void ioArm(const IoPlan& plan);
void ioDisarm();
// Calls of `io` made while armed (interrupted attempts included).
long ioCalls(Io io);

}  // namespace dkim_fault

#endif  // DKIM_TESTS_FAULT_IO_SEAM_H_
