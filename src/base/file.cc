#include "base/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace meritbook::base {

namespace {

std::unexpected<FileError> Failed(std::string op, std::string path, int err = errno) {
  return std::unexpected(FileError{std::move(op), std::move(path), err});
}

// ReadAll reads the file at `fd` to its end into a string, without zero-filling the room
// first, growing it while the file grows. With `positional`, it reads from offset 0 by
// pread and leaves the descriptor's position alone; otherwise it reads on from the position.
FileResult<std::string> ReadAll(int fd, const std::string& path, bool positional) {
  std::string data;
  struct stat st {};
  const size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  int err = 0;
  off_t offset = 0;
  for (;;) {
    const size_t old = data.size();
    // One spare block beyond the expected size, so that a complete read ends short.
    const size_t room = (want > old ? want - old : 0) + (size_t{1} << 16);
    data.resize_and_overwrite(old + room, [&](char* p, size_t n) {
      size_t got = old;
      while (got < n) {
        const ssize_t r =
            positional ? PreadRetry(fd, p + got, n - got, offset) : ReadRetry(fd, p + got, n - got);
        if (r < 0) err = errno;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        offset += r;
      }
      return got;
    });
    if (err != 0 || data.size() < old + room) break;  // error or end of file
  }
  if (err != 0) return Failed("read", path, err);
  return data;
}

// DirectoryOf gives the directory holding `path`: "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileResult<std::string> ReadWholeFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Failed("open", path);
  return ReadAll(fd.get(), path, /*positional=*/false);
}

FileResult<std::string> ReadWholeFd(int fd, const std::string& path) {
  return ReadAll(fd, path, /*positional=*/true);
}

FileResult<void> SyncAndClose(ScopedFd fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return Failed("fsync", path);
  // close(2) is not retried: on Linux the descriptor is gone even when it reports EINTR.
  if (::close(fd.release()) != 0) return Failed("close", path);
  return {};
}

FileResult<void> WriteFile(const std::string& path, std::string_view data, unsigned mode,
                           bool sync) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Failed("open", path);
  if (WriteAll(fd.get(), data.data(), data.size()) != 0) return Failed("write", path);
  if (sync) return SyncAndClose(std::move(fd), path);
  if (::close(fd.release()) != 0) return Failed("close", path);
  return {};
}

FileResult<void> SyncDir(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Failed("open", dir);
  if (::fsync(fd.get()) != 0) return Failed("fsync", dir);
  return {};
}

FileResult<FileReplacement> FileReplacement::Begin(std::string path, unsigned mode) {
  const std::string tmp = path + ".tmp";
  ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Failed("open", tmp);
  return FileReplacement(std::move(path), std::move(fd));
}

FileReplacement::~FileReplacement() {
  if (!path_.empty() && !renamed_) (void)::unlink((path_ + ".tmp").c_str());
}

FileResult<void> FileReplacement::Append(std::string_view data) {
  if (WriteAll(fd_.get(), data.data(), data.size()) != 0) return Failed("write", path_ + ".tmp");
  return {};
}

FileResult<void> FileReplacement::Commit() {
  const std::string tmp = path_ + ".tmp";
  if (auto closed = SyncAndClose(std::move(fd_), tmp); !closed) return closed;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return Failed("rename", path_);
  renamed_ = true;
  // The rename lasts through a crash only once the directory is synced.
  return SyncDir(DirectoryOf(path_));
}

FileResult<TempFile> TempFile::Create(std::string_view prefix) {
  std::string name = TempDirectory();
  name.append("/").append(prefix).append("XXXXXX");
  ScopedFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return Failed("mkstemp", std::move(name));
  TempFile f;
  f.path_ = std::move(name);
  f.fd_ = std::move(fd);
  return f;
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void TempFile::Remove() {
  fd_.reset();
  if (!path_.empty()) {
    (void)::unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace meritbook::base
