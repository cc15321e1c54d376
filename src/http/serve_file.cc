#include "http/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/posix.h"
#include "base/text.h"
#include "base/time_format.h"
#include "http/reply.h"

namespace meritbook::http {

namespace {

// ExtensionOf: from the last "." of the final path element, dot included; "" without one.
std::string ExtensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

// QuotedFilename makes a file name safe inside a quoted header parameter: control
// characters (a CR/LF would split the header) become blanks, '"' and '\' are escaped.
std::string QuotedFilename(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += ' ';
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

// RunsInBrowser tells whether a browser would execute content of this media type.
bool RunsInBrowser(std::string_view type) {
  for (std::string_view active : {"text/html", "image/svg+xml", "text/javascript", "text/xml",
                                  "application/xml", "application/xhtml+xml"}) {
    if (type.starts_with(active)) return true;
  }
  return false;
}

}  // namespace

std::string_view MediaTypeByExtension(std::string_view ext) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  const std::string lower = base::AsciiLowered(ext);
  for (const Entry& e : kTypes) {
    if (e.ext == lower) return e.type;
  }
  return {};
}

void ServeFile(Response& w, const std::string& path) {
  std::string_view type = MediaTypeByExtension(ExtensionOf(path));
  w.headers.Remove("Content-Security-Policy");
  w.headers.Remove("Cross-Origin-Resource-Policy");

  // O_NONBLOCK: opening a FIFO placed in a served directory must not hang the request.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return WritePlainError(w, "404 page not found", 404);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only regular files are served: a device or FIFO would stream without end.
    ::close(fd);
    return WritePlainError(w, "404 page not found", 404);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  w.headers.Set("Content-Type", type.empty() ? std::string_view("application/octet-stream") : type);
  w.headers.Set("Content-Length", std::to_string(size));
  // A type a browser would run (a page, a script, SVG or XML with scripts) is only ever
  // downloaded: shown inline it would run with this server's origin.
  w.headers.Set("Content-Disposition", std::string(RunsInBrowser(type) ? "attachment" : "inline") +
                                           "; filename=" + QuotedFilename(base::BaseName(path)));
  w.headers.Set("X-Content-Type-Options", "nosniff");
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) {
    w.headers.Set("Last-Modified", base::HttpDate(st.st_mtim.tv_sec));
  }
  w.headers.Set("Accept-Ranges", "bytes");
  w.status = 200;
  w.body.clear();
  // The reply owns the descriptor from here: the server streams and closes it.
  w.file = FileBody{fd, size};
}

}  // namespace meritbook::http
