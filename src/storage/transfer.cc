/*
 * Copies a whole dataset from a JSON data file into PostgreSQL or back, holding it in memory in
 * between. Import parses the file completely before it opens the database, so an unreadable file
 * leaves the database untouched. Export loads everything first, then streams the rendered text
 * into a replacement file. The callbacks handed to the parser and the renderer carry the bytes and
 * also drive the progress display.
 */
#include "storage/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/posix.h"
#include "models/codec.h"
#include "storage/postgres.h"

namespace meritbook::storage {

using models::Error;
using models::Fail;
using models::Ok;
using models::Status;

namespace {

// Progress shows a count of bytes on one terminal line, redrawn about once per megabyte.
class Progress {
 public:
  // A total of 0 means the size is unknown, so no percentage is shown. When standard error is not
  // a terminal, nothing is printed at all.
  Progress(std::string what, uint64_t total)
      : what_(std::move(what)), total_(total), shown_(::isatty(STDERR_FILENO) == 1) {}
  void Add(uint64_t n) {
    done_ += n;
    if (shown_ && done_ - last_ >= (1u << 20)) Show();
  }
  // Returns to the start of the line and erases it first, so that text shorter than the last
  // progress count leaves no remains behind.
  void Line(const std::string& text) {
    if (shown_) std::fprintf(stderr, "\r\033[K%s\n", text.c_str());
  }
  // Draws once more because Add may have left up to a megabyte unshown.
  void Done() {
    if (!shown_) return;
    Show();
    std::fputc('\n', stderr);
  }

 private:
  void Show() {
    last_ = done_;
    // Also keeps the division below from dividing by zero. With 3 MiB done of 4 MiB the line ends
    // in 75%.
    if (total_ > 0) {
      std::fprintf(stderr, "\r%s: %llu of %llu MiB (%d%%)", what_.c_str(),
                   static_cast<unsigned long long>(done_ >> 20),
                   static_cast<unsigned long long>(total_ >> 20),
                   static_cast<int>(done_ * 100 / total_));
    } else {
      std::fprintf(stderr, "\r%s: %llu MiB", what_.c_str(),
                   static_cast<unsigned long long>(done_ >> 20));
    }
    std::fflush(stderr);
  }
  std::string what_;
  uint64_t total_;
  uint64_t done_ = 0, last_ = 0;
  bool shown_;
};

std::string Counts(const models::DataStore& d) {
  return std::to_string(d.Users->size()) + " users, " + std::to_string(d.UserDocs->size()) +
         " documents, " + std::to_string(d.UserDocTypes->size()) + " achievement types, " +
         std::to_string(d.Faqs->size()) + " FAQ entries, " + std::to_string(d.Ext->size()) +
         " share codes, " + std::to_string(d.Sessions->size()) + " sessions";
}

}  // namespace

Status ImportJson(const TransferOptions& opts, const std::string& path) {
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(models::ErrnoError("open", path));
  struct stat st {};
  (void)::fstat(fd.get(), &st);
  Progress progress("reading " + path, static_cast<uint64_t>(st.st_size));
  int read_err = 0;
  auto parsed = models::ParseDataFile([&](char* buf, size_t n) -> std::ptrdiff_t {
    const ssize_t r = base::ReadRetry(fd.get(), buf, n);
    // Saved at once, since later calls may overwrite errno before the parser returns.
    if (r < 0) read_err = errno;
    if (r > 0) progress.Add(static_cast<uint64_t>(r));
    return r;
  });
  progress.Done();
  // Tested before the parse result, so that a failed read is reported as such and not as malformed
  // content.
  if (read_err != 0) return Fail(models::ErrnoError("read", path, read_err));
  if (!parsed) return Fail(Error::InvalidArgument(path + ": " + parsed.error().message));

  auto db = OpenPostgres({.url = opts.url});
  auto empty = db->IsEmpty();
  if (!empty) return Fail(empty.error());
  // The emptiness query runs even with force, so its failure stops the import before anything is
  // replaced.
  if (!*empty && !opts.force) {
    return Fail(Error::InvalidArgument("database " + DescribeDatabase(opts.url) +
                                       " already holds data; -force replaces it"));
  }
  progress.Line("writing " + Counts(*parsed) + " to " + DescribeDatabase(opts.url));
  auto written = db->Replace(*parsed);
  if (!written) return Fail(written.error());
  progress.Line("imported " + path);
  return Ok();
}

Status ExportJson(const TransferOptions& opts, const std::string& path) {
  auto db = OpenPostgres({.url = opts.url});
  auto loaded = db->LoadAll();
  if (!loaded) return Fail(loaded.error());
  Progress progress("writing " + path, 0);
  auto out = base::FileReplacement::Begin(path, 0664);
  if (!out) return Fail(models::ErrnoError(out.error()));
  // Starts out as success, and afterwards holds the result of the latest append.
  base::FileResult<void> written;
  models::RenderDataFileTo(loaded->data, [&](std::string_view piece) {
    written = out->Append(piece);
    if (written) progress.Add(piece.size());
    // False tells the renderer that the append failed; `written` keeps the error for the return
    // below.
    return written.has_value();
  });
  // Commits only when the last append succeeded, so a partly written dataset does not replace
  // `path`.
  if (written) written = out->Commit();
  if (!written) return Fail(models::ErrnoError(written.error()));
  progress.Done();
  return Ok();
}

}  // namespace meritbook::storage
