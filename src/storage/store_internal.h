// store_internal.h: the file-system probes and POSIX helpers behind the store, for the
// store itself and its tests. Not for other modules.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "models/error.h"
#include "storage/store.h"

namespace meritbook::storage {

inline constexpr unsigned kDataFileMode = 0664;
inline constexpr unsigned kProbeFileMode = 0644;
inline constexpr unsigned kDirMode = 0775;
// The write probe's file: a fixed, hidden name that operators and their backup exclusions
// already know, written and removed again at once.
inline constexpr char kProbeFileName[] = ".zyd-write-test";

// IsWritable tells whether `path` can be written: for a directory, by writing and removing
// the probe file in it; for anything else, by opening it for writing without creating or
// truncating it. False when the path cannot be examined.
bool IsWritable(const std::string& path);

// DirWriteTest creates `dir` with its parents if needed (0775) and tells whether a file can
// be written in it.
bool DirWriteTest(const std::string& dir);

// FileExists: the path exists (links followed) and is not a directory.
bool FileExists(const std::string& path);

// StatPath looks up the file information of `path`, following links. Returns nothing when
// the path does not exist (ENOENT, or ENOTDIR: a parent is not a directory); other
// failures are errors ("stat <path>: ...").
models::Result<std::optional<struct stat>> StatPath(const std::string& path);

// MkdirAll creates `dir` and any missing parents with `mode` (before umask). A directory that
// already exists is no error; an existing non-directory is ("mkdir <dir>: not a directory").
models::Status MkdirAll(const std::string& dir, unsigned mode);

// WriteSmallFile creates or truncates `path` with `mode` and writes `data`, without fsync:
// for the probe and guard files, which need no durability.
models::Status WriteSmallFile(const std::string& path, std::string_view data, unsigned mode);

// RemoveFile unlinks `path`; a missing file is no error.
models::Status RemoveFile(const std::string& path);

// ReplaceFileSync puts `data` in place as `path` whole, through `fs`: written to `path` +
// ".tmp" with `mode` and synced, renamed over `path`, and `dir` (the directory holding it)
// synced, so that a crash leaves the old content or the new. The temporary file is removed
// when a step fails. Errors: those of the step that failed.
models::Status ReplaceFileSync(FileSystem& fs, const std::string& path, std::string_view data,
                               unsigned mode, const std::string& dir);

// QueuedUpdates: how many Update calls are queued, the committing ones included; for
// tests that need a group of updates to form.
size_t QueuedUpdates(Store& s);

}  // namespace meritbook::storage
