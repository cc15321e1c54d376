#include "http/multipart.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/posix.h"
#include "base/text.h"

namespace meritbook::http {

namespace {

using models::Error;
using models::Fail;
using models::Result;
using models::Status;

constexpr size_t kWindow = 256 * 1024;  // bytes read from a spilled body at a time
constexpr size_t kMaxPadding = 256;     // blanks allowed after a boundary
constexpr size_t kMaxBoundary = 70;     // RFC 2046
constexpr size_t kCopyChunk = 1 << 20;  // bytes per copy call
constexpr size_t kReadWriteChunk = 64 * 1024;

Error Malformed(std::string what) {
  return Error::InvalidArgument("multipart: " + std::move(what));
}

// Source gives windows of the body, whether it is in memory or in a file, so that a
// spilled upload is scanned with a bounded buffer.
class Source {
 public:
  explicit Source(std::string_view data) : data_(data), size_(data.size()) {}
  Source(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}

  uint64_t size() const { return size_; }

  // Window views the bytes from `off` onwards: at least min(min_len, size - off) of them,
  // more when they are at hand. The view is valid until the next call.
  Result<std::string_view> Window(uint64_t off, size_t min_len) {
    if (off >= size_) return std::string_view();
    if (fd_ < 0) return data_.substr(off);
    uint64_t want_end = std::min<uint64_t>(size_, off + min_len);
    if (off < buf_off_ || want_end > buf_off_ + buf_.size()) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(size_ - off, std::max(kWindow, min_len)));
      buf_.resize(len);
      size_t got = 0;
      while (got < len) {
        const ssize_t n =
            base::PreadRetry(fd_, buf_.data() + got, len - got, static_cast<off_t>(off + got));
        if (n < 0) return Fail(models::ErrnoError("read", path_));
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < len) return Fail(Error::Internal("read " + path_ + ": file ended early"));
      buf_off_ = off;
    }
    return std::string_view(buf_).substr(static_cast<size_t>(off - buf_off_));
  }

  // Read copies [off, off + len) into `out`.
  Status Read(uint64_t off, uint64_t len, std::string& out) {
    out.clear();
    out.reserve(static_cast<size_t>(len));
    while (len > 0) {
      Result<std::string_view> w =
          Window(off, static_cast<size_t>(std::min<uint64_t>(len, kWindow)));
      if (!w) return Fail(w.error());
      if (w->empty()) return Fail(Error::Internal("read " + path_ + ": file ended early"));
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, w->size()));
      out.append(w->substr(0, n));
      off += n;
      len -= n;
    }
    return models::Ok();
  }

 private:
  std::string_view data_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
  std::string buf_;
  uint64_t buf_off_ = 0;
};

// Find locates `needle` in `hay`: memchr to each candidate first byte, then a compare. The
// first byte of a delimiter is a line feed, rare in most uploads, so this runs at memchr speed.
size_t Find(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  const char* begin = hay.data();
  const char* last = begin + (hay.size() - needle.size());  // last possible start
  for (const char* p = begin; p <= last;) {
    const void* hit = std::memchr(p, needle.front(), static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) break;
    p = static_cast<const char*>(hit);
    if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0) {
      return static_cast<size_t>(p - begin);
    }
    ++p;
  }
  return std::string_view::npos;
}

enum class After { kPart, kFinal, kNotBoundary, kBad };

// ClassifyBoundary looks at what follows "--boundary" at `off`: "--" closes the body;
// optional blanks then a line end open a part; any other character means the text was
// content that merely starts like a boundary. `*next` is where the next part begins.
Result<After> ClassifyBoundary(Source& src, uint64_t off, uint64_t* next) {
  Result<std::string_view> w = src.Window(off, kMaxPadding + 4);
  if (!w) return Fail(w.error());
  std::string_view s = *w;
  if (s.starts_with("--")) return After::kFinal;
  if (s.empty()) return After::kBad;  // the body stops right after a boundary
  char c = s.front();
  if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '-') return After::kNotBoundary;
  size_t i = 0;
  while (i < s.size() && i <= kMaxPadding && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (s.substr(i).starts_with("\r\n"))
    i += 2;
  else if (s.substr(i).starts_with("\n"))
    i += 1;
  else
    return After::kBad;
  *next = off + i;
  return After::kPart;
}

// FindDelimiter finds the next "\n--boundary" at or after `from` that really is a
// boundary. Returns the offset of its "\n", or nullopt when the body ends first.
Result<std::optional<uint64_t>> FindDelimiter(Source& src, uint64_t from, std::string_view delim,
                                              After* after, uint64_t* next) {
  uint64_t off = from;
  while (true) {
    Result<std::string_view> w = src.Window(off, std::max(kWindow, delim.size()));
    if (!w) return Fail(w.error());
    if (w->size() < delim.size()) return std::optional<uint64_t>();
    size_t p = Find(*w, delim);
    if (p == std::string_view::npos) {
      off += w->size() - delim.size() + 1;  // keep the tail that may start a match
      continue;
    }
    uint64_t at = off + p;
    Result<After> a = ClassifyBoundary(src, at + delim.size(), next);
    if (!a) return Fail(a.error());
    if (*a != After::kNotBoundary) {
      *after = *a;
      return std::optional<uint64_t>(at);
    }
    off = at + 1;
  }
}

struct PartHeader {
  std::string disposition;
  std::string content_type;
};

// ParseHeaderBlock reads the header lines of one part starting at `off`, up to and
// including the empty line; `*content` is where the content then starts.
Result<PartHeader> ParseHeaderBlock(Source& src, uint64_t off, uint64_t* content) {
  Result<std::string_view> w = src.Window(off, kMaxPartHeader + 2);
  if (!w) return Fail(w.error());
  std::string_view block = w->substr(0, std::min(w->size(), kMaxPartHeader + 2));
  PartHeader h;
  std::string* last = nullptr;  // the value a folded line continues
  bool have_disposition = false, have_type = false;
  size_t pos = 0;
  while (true) {
    size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) {
      return Fail(Malformed(block.size() > kMaxPartHeader ? "part header too large"
                                                          : "body ends inside a part header"));
    }
    std::string_view line = block.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (last == nullptr) return Fail(Malformed("malformed part header"));
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      last->append(" ").append(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Fail(Malformed("malformed part header"));
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) {
      return Fail(Malformed("malformed part header"));
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    last = nullptr;
    // The first of a repeated header counts, as with request headers.
    if (base::EqualsIgnoreCase(name, "Content-Disposition") && !have_disposition) {
      h.disposition = value;
      have_disposition = true;
      last = &h.disposition;
    } else if (base::EqualsIgnoreCase(name, "Content-Type") && !have_type) {
      h.content_type = value;
      have_type = true;
      last = &h.content_type;
    }
  }
  *content = off + pos;
  return h;
}

Result<std::string> BoundaryOf(const Request& r) {
  MediaType mt = ParseMediaType(r.headers.Get("Content-Type"));
  if (mt.type != "multipart/form-data") return Fail(Malformed("not multipart/form-data"));
  auto it = mt.params.find("boundary");
  if (it == mt.params.end() || it->second.empty()) return Fail(Malformed("missing boundary"));
  const std::string& b = it->second;
  if (b.size() > kMaxBoundary || b.find_first_of("\r\n") != std::string::npos) {
    return Fail(Malformed("invalid boundary"));
  }
  return b;
}

Result<MultipartForm> Parse(Source& src, const std::string& boundary) {
  const std::string dash = "--" + boundary;
  const std::string delim = "\n" + dash;
  MultipartForm form;
  After after = After::kBad;
  uint64_t pos = 0;  // start of the next part

  // The opening boundary, at the very start or after a preamble.
  Result<std::string_view> head = src.Window(0, dash.size());
  if (!head) return Fail(head.error());
  bool at_start = false;
  if (head->starts_with(dash)) {
    Result<After> a = ClassifyBoundary(src, dash.size(), &pos);
    if (!a) return Fail(a.error());
    if (*a != After::kNotBoundary) {
      after = *a;
      at_start = true;
    }
  }
  if (!at_start) {
    Result<std::optional<uint64_t>> at = FindDelimiter(src, 0, delim, &after, &pos);
    if (!at) return Fail(at.error());
    if (!*at) return Fail(Malformed("no opening boundary"));
  }

  uint64_t text_bytes = 0;
  size_t parts = 0;
  while (after == After::kPart) {
    if (++parts > kMaxMultipartParts) return Fail(Malformed("too many parts"));
    uint64_t content = 0;
    Result<PartHeader> h = ParseHeaderBlock(src, pos, &content);
    if (!h) return Fail(h.error());
    // The header's own last line feed may serve as the line end before an immediate
    // boundary, so an empty part written without a blank line is read too.
    Result<std::optional<uint64_t>> at = FindDelimiter(src, content - 1, delim, &after, &pos);
    if (!at) return Fail(at.error());
    if (!*at) return Fail(Malformed("body ends before the closing boundary"));
    if (after == After::kBad) return Fail(Malformed("malformed boundary line"));
    uint64_t end = std::max(**at, content);
    if (end > content) {
      Result<std::string_view> cr = src.Window(end - 1, 1);
      if (!cr) return Fail(cr.error());
      if (cr->starts_with('\r')) --end;
    }

    MediaType disp = ParseMediaType(h->disposition);
    if (disp.type != "form-data") continue;
    auto name = disp.params.find("name");
    if (name == disp.params.end() || name->second.empty()) continue;
    auto filename = disp.params.find("filename");
    if (filename != disp.params.end() && !filename->second.empty()) {
      form.files.push_back(
          MultipartFile{name->second, filename->second, h->content_type, content, end - content});
      continue;
    }
    text_bytes += end - content;
    if (text_bytes > kMaxMultipartText) return Fail(Malformed("text fields too large"));
    std::string value;
    if (Status s = src.Read(content, end - content, value); !s) return Fail(s.error());
    form.values.Add(name->second, std::move(value));
  }
  if (after == After::kBad) return Fail(Malformed("malformed boundary line"));
  return form;
}

// WriteAll writes `data` to `fd`.
Status WriteAll(int fd, std::string_view data, std::string_view out_name) {
  if (base::WriteAll(fd, data.data(), data.size()) != 0) {
    return Fail(models::ErrnoError("write", out_name));
  }
  return models::Ok();
}

// Kernel copies are refused for some pairs of files (other file systems, odd file types,
// an append-only target, old kernels); those fall through to the next way.
bool Unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

Status CopyFromFile(int in, const std::string& in_path, uint64_t off, uint64_t len, int out,
                    std::string_view out_name) {
  auto in_off = static_cast<off_t>(off);
  uint64_t left = len;
  bool try_cfr = true, try_sendfile = true;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, kCopyChunk));
    ssize_t n;
    if (try_cfr) {
      n = ::copy_file_range(in, &in_off, out, nullptr, chunk, 0);
      if (n < 0 && Unsupported(errno)) {
        try_cfr = false;
        continue;
      }
    } else if (try_sendfile) {
      n = ::sendfile(out, in, &in_off, chunk);
      if (n < 0 && Unsupported(errno)) {
        try_sendfile = false;
        continue;
      }
    } else {
      char buf[kReadWriteChunk];
      n = base::PreadRetry(in, buf, std::min(chunk, sizeof buf), in_off);
      if (n < 0) return Fail(models::ErrnoError("read", in_path));
      if (n > 0) {
        if (Status s = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), out_name); !s) {
          return s;
        }
        in_off += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(models::ErrnoError("copy to", out_name));
    if (n == 0) return Fail(Error::Internal("read " + in_path + ": file ended early"));
    left -= static_cast<uint64_t>(n);
  }
  return models::Ok();
}

}  // namespace

const MultipartFile* MultipartForm::FirstFile(std::string_view field) const {
  for (const MultipartFile& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Result<MultipartForm> ParseMultipart(const Request& r) {
  Result<std::string> boundary = BoundaryOf(r);
  if (!boundary) return Fail(boundary.error());
  if (!r.body_file || !r.body.empty()) {
    Source src(r.body);
    return Parse(src, *boundary);
  }
  base::ScopedFd fd(::open(r.body_file->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(models::ErrnoError("open", *r.body_file));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(models::ErrnoError("stat", *r.body_file));
  Source src(fd.get(), static_cast<uint64_t>(st.st_size), *r.body_file);
  return Parse(src, *boundary);
}

Status CopyFilePart(const Request& r, const MultipartFile& part, int out_fd,
                    std::string_view out_name) {
  if (!r.body_file || !r.body.empty()) {
    if (part.offset > r.body.size() || part.size > r.body.size() - part.offset) {
      return Fail(Error::Internal("multipart: part lies outside the body"));
    }
    return WriteAll(out_fd, std::string_view(r.body).substr(part.offset, part.size), out_name);
  }
  base::ScopedFd in(::open(r.body_file->c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(models::ErrnoError("open", *r.body_file));
  return CopyFromFile(in.get(), *r.body_file, part.offset, part.size, out_fd, out_name);
}

}  // namespace meritbook::http
