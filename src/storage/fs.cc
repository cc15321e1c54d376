// fs.cc: the POSIX side of the store: the real FileSystem, path helpers, the write probe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/posix.h"
#include "storage/store.h"
#include "storage/store_internal.h"

namespace meritbook::storage {

using models::ErrnoError;
using models::Fail;
using models::Ok;
using models::Status;

namespace {

// Done gives a base file operation's outcome as a Status.
Status Done(const base::FileResult<void>& r) {
  if (!r) return Fail(ErrnoError(r.error()));
  return Ok();
}

// Owns the descriptor from open to Close. Append only hands bytes to the kernel; they are synced
// in Close, so data counts as durable only once Close has succeeded. Close moves the descriptor
// away, so nothing may be appended after it.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(base::ScopedFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  Status Append(std::string_view data) override {
    if (base::WriteAll(fd_.get(), data.data(), data.size()) != 0) {
      return Fail(ErrnoError("write", path_));
    }
    return Ok();
  }

  Status Close() override { return Done(base::SyncAndClose(std::move(fd_), path_)); }

 private:
  base::ScopedFd fd_;
  std::string path_;
};

// GatheredFile collects the pieces for a file system that only writes whole files.
class GatheredFile final : public WritableFile {
 public:
  GatheredFile(FileSystem& fs, std::string path, unsigned mode)
      : fs_(fs), path_(std::move(path)), mode_(mode) {}
  Status Append(std::string_view data) override {
    data_.append(data);
    return Ok();
  }
  // Nothing reaches the file system before this call: write errors first show here, and an object
  // dropped without Close leaves no file.
  Status Close() override { return fs_.WriteFileSync(path_, data_, mode_); }

 private:
  FileSystem& fs_;
  std::string path_;
  unsigned mode_;
  std::string data_;
};

class PosixFileSystem final : public FileSystem {
 public:
  models::Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                unsigned mode) override {
    // O_TRUNC empties an existing file at once, so a caller that must keep the old contents until
    // the new ones are complete writes to another name and renames.
    base::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return Fail(ErrnoError("open", path));
    return std::make_unique<PosixWritableFile>(std::move(fd), path);
  }

  Status WriteFileSync(const std::string& path, std::string_view data, unsigned mode) override {
    return Done(base::WriteFile(path, data, mode, /*sync=*/true));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", from + " " + to));
    return Ok();
  }

  Status SyncDir(const std::string& dir) override { return Done(base::SyncDir(dir)); }
};

}  // namespace

// The fallback for file systems that do not override it. The returned file keeps a reference to
// this object, which must outlive it.
models::Result<std::unique_ptr<WritableFile>> FileSystem::NewWritableFile(const std::string& path,
                                                                          unsigned mode) {
  return std::make_unique<GatheredFile>(*this, path, mode);
}

// Appends all of `data` or tries to put the file back as it was. Without O_CREAT a missing file is
// an error, not a new file. The length is read before writing because it is the point to cut back
// to.
models::Status FileSystem::AppendSync(const std::string& path, std::string_view data) {
  base::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path));
  const char* failed = nullptr;
  if (base::WriteAll(fd.get(), data.data(), data.size()) != 0) {
    failed = "write";
  } else if (::fdatasync(fd.get()) != 0) {
    failed = "fdatasync";
  }
  if (failed == nullptr) return Ok();
  // Saved first, since the calls below may overwrite errno and the caller needs the original
  // failure.
  const int err = errno;
  // If 120 of 300 bytes reached a 500-byte file, this cuts it from 620 back to 500. It relies on
  // nobody else appending meanwhile, as their bytes would be cut too.
  if (::ftruncate(fd.get(), st.st_size) == 0) (void)::fdatasync(fd.get());
  return Fail(ErrnoError(failed, path, err));
}

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

// ---- paths ----

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Drops the last element, or keeps the ".." when a relative path has nothing left to drop:
      // "a/../../b" gives "../b". At the root it is ignored: "/a/../../b" gives "/b".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Moves the barrier past this "..", so that a later ".." adds to it instead of cancelling
        // it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    // Skipping empty parts keeps {"", "a"} relative: "a", not "/a".
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  // CleanPath would turn the empty string into ".", the current directory.
  if (joined.empty()) return "";
  return CleanPath(joined);
}

// ---- helpers and probes ----

models::Result<std::optional<struct stat>> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  // Absence is an answer, not a failure; ENOTDIR means that a parent in the path is not a
  // directory.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return Fail(ErrnoError("stat", path));
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  }
  // Create the parent first, then this element.
  std::string clean = CleanPath(dir);
  size_t slash = clean.rfind('/');
  // Ends the recursion: "/a/b" recurses to "/a", whose only slash is at 0, and a bare relative
  // name has none.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = clean.substr(0, slash);
    if (parent != clean) {
      if (auto s = MkdirAll(parent, mode); !s) return s;
    }
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Somebody else may have made it meanwhile.
    if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", dir, err));
  }
  return Ok();
}

Status WriteSmallFile(const std::string& path, std::string_view data, unsigned mode) {
  return Done(base::WriteFile(path, data, mode, /*sync=*/false));
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove", path));
  return Ok();
}

// The order matters: the contents are synced before the rename, so a crash cannot leave `path`
// naming a half-written file, and the directory sync makes the rename itself durable. `dir` must
// be the directory holding `path`. The temporary name is fixed, so replacements of one path must
// not overlap.
Status ReplaceFileSync(FileSystem& fs, const std::string& path, std::string_view data,
                       unsigned mode, const std::string& dir) {
  const std::string tmp = path + ".tmp";
  Status done = fs.WriteFileSync(tmp, data, mode);
  if (done) done = fs.Rename(tmp, path);
  if (done) done = fs.SyncDir(dir);
  if (!done) (void)RemoveFile(tmp);
  return done;
}

// A directory is tested by really writing a file, which also catches a read-only mount or a full
// disk that permission bits would not show.
bool IsWritable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    const std::string probe = JoinPath({path, kProbeFileName});
    if (!WriteSmallFile(probe, "ok", kProbeFileMode)) return false;
    // A probe running beside this one may have removed it already; that is fine.
    (void)RemoveFile(probe);
    return true;
  }
  // Non-blocking, so that a FIFO without a reader answers at once instead of hanging.
  return static_cast<bool>(
      base::ScopedFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

// Has a side effect: a missing directory is created, parents included, and stays.
bool DirWriteTest(const std::string& dir) {
  if (!MkdirAll(dir, kDirMode)) return false;
  return IsWritable(dir);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as absent, as does a path that cannot be
  // examined.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace meritbook::storage
