// Achievement documents: adding, editing and deleting one's own documents, and downloading
// stored proof files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/token.h"
#include "base/text.h"
#include "base/time_format.h"
#include "httpapi/api.h"
#include "httpapi/field_limits.h"
#include "httpapi/jtable.h"
#include "httpapi/reply.h"
#include "httpapi/request_token.h"
#include "httpapi/serve_file.h"
#include "storage/documents.h"
#include "storage/points.h"

namespace meritbook::httpapi {

namespace {

// CheckLink refuses a document link that names a file the caller may not claim: one whose
// name holds a control byte, another user's stored upload, or a file another user's live
// document links to (the first live link decides who may read a file).
models::Status CheckLink(const models::DataStore& d, const std::string& me, std::string_view link) {
  switch (storage::CheckDocumentLink(d, me, link)) {
    case storage::LinkCheck::kAllowed:
      return models::Ok();
    case storage::LinkCheck::kBadName:
      return models::Fail(models::Error::InvalidArgument("Invalid file name"));
    case storage::LinkCheck::kOtherOwner:
      break;
  }
  return models::Fail(models::Error::PermissionDenied("File belongs to another user"));
}

models::Error TooManyDocuments(uint64_t max) {
  return models::Error::InvalidArgument("Too many documents: at most " + std::to_string(max) +
                                        " per user");
}

std::string Field(const FormMap& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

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
                                           "; filename=" + QuotedFilename(storage::BaseName(path)));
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

void API::HandleChangeDocument(Response& w, Request& r) {
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;
  const FormMap f = PostMap(r);
  const std::string act = Field(f, "act");
  const std::string& me = caller->VyID;

  if (act == "add" || act == "set") {
    // Refused before the change: a stored text this long would slow every later save.
    const config::Limits& limit = cfg_.limits;
    for (auto [field, max] : {std::pair{"name", limit.name_chars},
                              {"date", limit.name_chars},
                              {"img", limit.name_chars},
                              {"link_url", limit.name_chars},
                              {"desc", limit.text_chars}}) {
      if (models::Status s = CheckFieldLength(f, field, max); !s) return WriteError(w, s.error());
    }
  }

  models::Status s = store_.Update([&](models::DataStore& d) -> models::Status {
    if (act == "add") {
      std::string link = Field(f, "img");
      if (link.empty()) link = Field(f, "link_url");
      if (models::Status ok = CheckLink(d, me, link); !ok) return ok;
      if (const uint64_t max = cfg_.limits.documents_per_user; max != 0) {
        uint64_t live = 0;
        storage::ForEachDocOf(d.UserDocs, me, [&](const models::UserDoc& doc) {
          if (doc.IsDeleted == 0) ++live;
        });
        if (live >= max) return models::Fail(TooManyDocuments(max));
      }
      models::UserDoc doc;
      doc.ID = d.NextDocID++;
      doc.VyID = me;
      doc.Name = Field(f, "name");
      doc.Desc = Field(f, "desc");
      doc.Date = Field(f, "date");
      if (doc.Date.empty()) doc.Date = base::LocalDate(std::time(nullptr));
      doc.Type = ParseInt(Field(f, "type"), 1);
      doc.LinkURL = std::move(link);
      doc.IsDeleted = 0;
      d.UserDocs.mut().push_back(std::move(doc));
    } else if (act == "del") {
      const int64_t id = ParseInt(Field(f, "id"), 0);
      for (models::UserDoc& doc : d.UserDocs.mut()) {
        if (doc.VyID == me && doc.ID == id) doc.IsDeleted = 1;
      }
    } else if (act == "set") {
      const int64_t id = ParseInt(Field(f, "id"), 0);
      const std::string img = Field(f, "img");
      if (!img.empty()) {
        if (models::Status ok = CheckLink(d, me, img); !ok) return ok;
      }
      for (models::UserDoc& doc : d.UserDocs.mut()) {
        if (doc.VyID != me || doc.ID != id) continue;
        doc.Name = Field(f, "name");
        doc.Desc = Field(f, "desc");
        doc.Date = Field(f, "date");
        doc.Type = ParseInt(Field(f, "type"), doc.Type);
        if (!img.empty()) doc.LinkURL = img;
      }
    } else {
      return models::Fail(models::Error::InvalidArgument("Unknown act"));
    }
    storage::RecomputePoints(d, me);
    return models::Ok();
  });

  if (!s) return WriteError(w, s.error());
  WriteSuccess(w);
}

void API::HandleDownloadDocument(Response& w, Request& r) {
  std::string name = Query(r, "file");
  if (name.empty()) name = Query(r, "name");
  if (name.empty()) return WritePlainError(w, "bad request", 400);
  // The file system would see such a name cut at its NUL: no file has it.
  if (storage::HasControlByte(name)) return WritePlainError(w, "404 page not found", 404);
  // Only the base name is ever used: "../../x.pdf" asks for x.pdf.
  const std::string base = storage::BaseName(name);

  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return WriteError(w, snap.error());

  // Anonymous callers are fine here: a share code may open the file.
  models::Result<std::optional<models::AuthUser>> resolved =
      auth::ResolveToken(signer_, ExtractToken(r), store_);
  if (!resolved) return WriteError(w, resolved.error());
  const std::optional<models::AuthUser>& caller = *resolved;
  const std::string key = Query(r, "key");
  if (!storage::CanAccessDocument(**snap, base, key, caller ? &*caller : nullptr)) {
    return WriteError(w, 403, "Forbidden");
  }

  const std::string path =
      storage::ResolveDocumentPath({paths_.upload_dir, paths_.static_dir}, base);
  if (path.empty()) return WritePlainError(w, "404 page not found", 404);
  ServeFile(w, path);
}

}  // namespace meritbook::httpapi
