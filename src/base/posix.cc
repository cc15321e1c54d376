#include "base/posix.h"

#include <unistd.h>

namespace meritbook::base {

ssize_t ReadRetry(int fd, void* buf, size_t n) {
  return RetryOnEintr([&] { return ::read(fd, buf, n); });
}

ssize_t PreadRetry(int fd, void* buf, size_t n, off_t offset) {
  return RetryOnEintr([&] { return ::pread(fd, buf, n, offset); });
}

int WriteAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = RetryOnEintr([&] { return ::write(fd, p, n); });
    if (w < 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void ScopedFd::reset(int fd) {
  // close(2) is not retried: on Linux the descriptor is gone even when it reports EINTR.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace meritbook::base
