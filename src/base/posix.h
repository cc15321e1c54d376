// posix.h: the POSIX calls this system makes, with EINTR handled once, and a descriptor that
// closes itself.
//
//   base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd) return Fail(models::ErrnoError("open", path));
//   ssize_t n = base::ReadRetry(fd.get(), buf, sizeof buf);
//
// The functions keep the system calls' contract: a negative result with errno set on failure.
// Thread-safety: as the calls they wrap.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace meritbook::base {

// RetryOnEintr calls `f` again for as long as it fails with EINTR (a signal arrived).
template <class F>
auto RetryOnEintr(F&& f) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// ReadRetry is read(2) restarted after EINTR: fewer bytes than asked only at the end of the
// input (or of what a pipe or socket has now).
ssize_t ReadRetry(int fd, void* buf, size_t n);

// PreadRetry is pread(2) restarted after EINTR.
ssize_t PreadRetry(int fd, void* buf, size_t n, off_t offset);

// WriteAll writes all `n` bytes, going on after short writes and EINTR. Returns 0, or -1 with
// errno set by the write that failed.
int WriteAll(int fd, const void* buf, size_t n);

// ScopedFd owns a file descriptor and closes it when it goes, ignoring a failed close.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // release gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // reset closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// BaseName: trailing "/" removed, then the part after the last "/". "" gives ".", a path of
// only slashes gives "/".
std::string BaseName(std::string_view p);
// BaseNameView is BaseName as a view into `p` (or a static "." / "/"), for scans that must
// not allocate per element.
std::string_view BaseNameView(std::string_view p);

// RealPath: `path` with every symbolic link resolved; "" when it does not resolve.
std::string RealPath(const std::string& path);

// TempDirectory: where large temporary files go (spilled request bodies, spreadsheets,
// archives): $TMPDIR, or /tmp when it is unset or empty.
std::string TempDirectory();

}  // namespace meritbook::base
