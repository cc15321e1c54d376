// file.h: whole files: reading one, writing one, replacing one so that a crash leaves either
// the old content or the new, syncing a directory, and temporary files that remove their
// name when they go.
//
//   base::FileResult<std::string> text = base::ReadWholeFile(path);
//   if (!text) return Fail(models::ErrnoError(text.error()));
//
//   auto out = base::FileReplacement::Begin(path, 0664);  // writes path + ".tmp"
//   if (out) written = out->Append(data);
//   if (written) written = out->Commit();  // fsync, rename over `path`, fsync the directory
//
// Errors are values naming the system call, the path and errno; models::ErrnoError turns
// one into the error that crosses module boundaries.
//
// Thread-safety: as the system calls they make; one object is used by one thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/posix.h"

namespace meritbook::base {

// FileError is a failed system call on a file: what was done ("open", "read", "fsync",
// "rename", "mkstemp", ...), on which path, and the errno it gave.
struct FileError {
  std::string op;
  std::string path;
  int err = 0;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// ReadWholeFile reads the file at `path` from its start to its end (a pipe or FIFO too).
// Errors: open, read.
FileResult<std::string> ReadWholeFile(const std::string& path);

// ReadWholeFd reads the whole regular file open at `fd` from its start, whatever the
// descriptor's position (which it leaves alone). `path` names it in an error. Errors: read.
FileResult<std::string> ReadWholeFd(int fd, const std::string& path);

// SyncAndClose fsyncs the file open at `fd` and closes it; a failed close is an error too,
// since some file systems report a lost write only there. Errors: fsync, close.
FileResult<void> SyncAndClose(ScopedFd fd, const std::string& path);

// WriteFile creates or truncates `path` with `mode` (before umask) and writes `data`; with
// `sync`, fsyncs it before closing. Errors: open, write, fsync, close.
FileResult<void> WriteFile(const std::string& path, std::string_view data, unsigned mode,
                           bool sync);

// SyncDir fsyncs the directory `dir`, so that the names created, renamed or removed in it
// last through a crash. Errors: open, fsync.
FileResult<void> SyncDir(const std::string& dir);

// FileReplacement writes the new content of a file under a temporary name beside it
// (`path` + ".tmp") and puts it in place whole: readers see either the old file or the new
// one, never a part, and after Commit the new one lasts through a crash. The temporary file
// is removed when the replacement goes without a Commit, or a Commit fails before the rename.
class FileReplacement {
 public:
  // Begin creates or truncates the temporary file with `mode` (before umask). Errors: open.
  static FileResult<FileReplacement> Begin(std::string path, unsigned mode);

  FileReplacement(FileReplacement&& o) noexcept
      : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)), renamed_(o.renamed_) {}
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Append writes `data` after what is written. Errors: write.
  FileResult<void> Append(std::string_view data);
  // Commit syncs the temporary file, renames it over the path and syncs the directory.
  // REQUIRES: called once. Errors: fsync, close, rename (naming the path), and SyncDir's.
  FileResult<void> Commit();

 private:
  FileReplacement(std::string path, ScopedFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  ScopedFd fd_;
  bool renamed_ = false;
};

// TempFile is a new private file (mode 0600) in TempDirectory() whose name is removed when
// the TempFile goes or Remove is called. Its descriptor may be closed or given away before
// then: an open descriptor keeps the file's content after the name is gone.
class TempFile {
 public:
  // Create makes the file, named `prefix` and six random characters. Errors: mkstemp, on
  // the last name tried.
  static FileResult<TempFile> Create(std::string_view prefix);

  TempFile() = default;  // holds nothing
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Remove(); }

  // path is the file's name, "" when none is held.
  const std::string& path() const { return path_; }
  // fd is the descriptor open on the file, for writing, closing early or releasing.
  ScopedFd& fd() { return fd_; }
  // Remove closes the descriptor, if still held, and removes the name, if any.
  void Remove();

 private:
  std::string path_;
  ScopedFd fd_;
};

}  // namespace meritbook::base
