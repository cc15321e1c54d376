/*
 * Wraps reading, writing, closing and path lookups so that callers need not handle interrupted
 * calls, partial writes or C-allocated memory.
 */
#include "base/posix.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace meritbook::base {

ssize_t ReadRetry(int fd, void* buf, size_t n) {
  return RetryOnEintr([&] { return ::read(fd, buf, n); });
}

ssize_t PreadRetry(int fd, void* buf, size_t n, off_t offset) {
  return RetryOnEintr([&] { return ::pread(fd, buf, n, offset); });
}

int WriteAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  // A write may take only part: if 4 of 10 bytes go out, the next call starts at byte 4 with 6
  // left. With n of 0, no call is made.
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

std::string_view BaseNameView(std::string_view p) {
  // Tested before the slashes are stripped, because afterwards "" and "///" look alike. "/a/b//"
  // gives "b".
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

std::string BaseName(std::string_view p) { return std::string(BaseNameView(p)); }

std::string RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must go back through
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace meritbook::base
