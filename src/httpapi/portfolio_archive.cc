#include "httpapi/portfolio_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/posix.h"
#include "base/text.h"
#include "base/time_format.h"
#include "models/json.h"
#include "storage/doc_index.h"
#include "storage/points.h"
#include "storage/store.h"

namespace meritbook::httpapi {

namespace {

namespace json = models::json;

constexpr char kViewEntry[] = "portfolio.json";
constexpr char kPageEntry[] = "index.html";
constexpr std::string_view kFilesPrefix = "files/";

// Proof: a document's file as the archive holds it, with what its stat said when found.
struct Proof {
  std::string name;  // base name: the entry is "files/<name>"
  std::string path;
  uint64_t size = 0;
  std::time_t mtime = 0;
};

// SafeEntryName: a name that an unpacking program puts inside "files/" whatever system it
// runs on: not "." or "..", no "\" (a separator on Windows), valid UTF-8. Stored uploads
// always qualify.
bool SafeEntryName(std::string_view name) {
  return name != "." && name != ".." && name != "/" && name.find('\\') == std::string_view::npos &&
         !storage::HasControlByte(name) && base::IsValidUtf8(name);
}

// RealPath: `path` with every symbolic link resolved; "" when it does not resolve.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// DocumentRoots: the document directories that exist, as real paths.
std::vector<std::string> DocumentRoots(const storage::DocumentDirs& dirs) {
  std::vector<std::string> roots;
  for (const std::string& dir :
       {storage::JoinPath({dirs.upload_dir, "portfolio_docs"}),
        storage::JoinPath({dirs.upload_dir, "avatars"}), storage::JoinPath({dirs.upload_dir, "sd"}),
        storage::JoinPath({dirs.static_dir})}) {
    if (std::string real = RealPath(dir); !real.empty()) roots.push_back(std::move(real));
  }
  return roots;
}

bool IsInside(std::string_view path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [path](std::string_view root) {
    if (root == "/") return true;
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
  });
}

// FindProof: the proof file of a document of `owner` linking to `link`, found as the download
// finds it; none when there is no such regular file, when it belongs to another user (a link
// stored before links were checked), when its name is unsafe as an entry name, or when a
// symbolic link leads it out of the document directories (`roots`).
std::optional<Proof> FindProof(const models::DataStore& d, const storage::DocumentDirs& dirs,
                               const std::vector<std::string>& roots, std::string_view owner,
                               std::string_view link) {
  if (link.empty() || storage::HasControlByte(link)) return std::nullopt;
  std::string name = base::BaseName(link);
  if (!SafeEntryName(name) || storage::DocOwnerForFilename(d, name) != owner) return std::nullopt;
  const std::string found = storage::ResolveDocumentPath(dirs, name);
  if (found.empty()) return std::nullopt;
  std::string path = RealPath(found);
  struct stat st;
  // Only regular files: a FIFO or a device would be read without end.
  if (path.empty() || !IsInside(path, roots) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return Proof{std::move(name), std::move(path), static_cast<uint64_t>(st.st_size), st.st_mtime};
}

// ProofReader is the state of a libzip source that reads one proof file. The file is opened
// only while libzip copies it, so an archive of thousands of files holds one descriptor at a
// time, and exactly the size found beforehand is read, so the entry matches its header.
struct ProofReader {
  Proof proof;
  base::ScopedFd fd;
  uint64_t left = 0;
  zip_error_t error;
};

zip_int64_t SetError(ProofReader& s, int zip_code, int sys_code) {
  zip_error_set(&s.error, zip_code, sys_code);
  return -1;
}

zip_int64_t ReadProof(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  ProofReader& s = *static_cast<ProofReader*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // The path is real, so O_NOFOLLOW refuses a link put in the file's place since; and
      // O_NONBLOCK keeps a FIFO put there from hanging the request.
      s.fd.reset(::open(s.proof.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
      if (!s.fd) return SetError(s, ZIP_ER_OPEN, errno);
      struct stat st;
      if (::fstat(s.fd.get(), &st) != 0) return SetError(s, ZIP_ER_OPEN, errno);
      if (!S_ISREG(st.st_mode)) return SetError(s, ZIP_ER_OPEN, EINVAL);
      ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) & ~O_NONBLOCK);
      s.left = s.proof.size;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(len, s.left));
      if (want == 0) return 0;
      const ssize_t n = base::ReadRetry(s.fd.get(), data, want);
      if (n < 0) return SetError(s, ZIP_ER_READ, errno);
      // Shorter than when it was found: the entry could no longer match its header.
      if (n == 0) return SetError(s, ZIP_ER_INCONS, 0);
      s.left -= static_cast<uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      s.fd.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = s.proof.size;
      st->mtime = s.proof.mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s.error);
      delete &s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      return SetError(s, ZIP_ER_OPNOTSUPP, 0);
  }
}

// AppendHtml appends `text` escaped for HTML text and attribute values; bytes that are not
// UTF-8 become U+FFFD, so the page stays valid whatever the data file holds.
void AppendHtml(std::string& out, std::string_view text) {
  for (char c : base::SanitizeUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// AppendUrlPath appends `name` percent-encoded as one path segment: every byte but the
// unreserved ones, so the link works from a file:// page whatever the name holds.
void AppendUrlPath(std::string& out, std::string_view name) {
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      base::AppendUpperHexByte(out, u);
    }
  }
}

constexpr std::string_view kPageStyle =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,Arial,sans-serif;"
    "margin:2rem auto;max-width:60rem;padding:0 1rem;color:#222;line-height:1.4}"
    "h1{font-size:1.6rem;margin-bottom:.2rem}h2{font-size:1.2rem;margin-top:2rem}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #ccc;padding:.35rem .5rem;text-align:left;vertical-align:top}"
    "th{background:#f2f2f2}table.info{width:auto}table.info th{font-weight:normal}"
    ".points{font-size:1.1rem}.missing{color:#888}td.desc{white-space:pre-wrap}"
    "footer{margin-top:2rem;color:#888;font-size:.85rem}"
    "@media print{a{color:inherit}}";

// PageDoc: one row of the page's table.
struct PageDoc {
  const models::UserDoc* doc;
  const Proof* proof;  // null: listed without a link
};

void AppendInfoRow(std::string& out, std::string_view title, std::string_view value) {
  out += "<tr><th>";
  out += title;
  out += "</th><td>";
  AppendHtml(out, value);
  out += "</td></tr>\n";
}

// RenderPage writes index.html: one page with everything inline (no scripts, no outside
// resources), so it reads the same offline, from a mail attachment or a USB stick.
std::string RenderPage(const models::DataStore& d, const std::string& vy_id,
                       const std::vector<PageDoc>& docs, std::time_t now) {
  const models::UserMap& users = d.Users.get();
  const auto user = users.find(vy_id);
  const std::vector<storage::StudInfoRow> stud = storage::StudInfo(d, vy_id);
  std::string name = user != users.end() ? user->second.VyFio : std::string();
  if (name.empty()) name = "Пользователь " + vy_id;
  // A later type with the same id wins, as in the points rule.
  std::unordered_map<int64_t, const models::DocType*> type_of;
  for (const models::DocType& t : d.UserDocTypes.get()) {
    if (t.IsDeleted == 0) type_of[t.ID] = &t;
  }

  std::string out =
      "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n<title>Портфолио: ";
  AppendHtml(out, name);
  out += "</title>\n<style>";
  out += kPageStyle;
  out += "</style>\n</head>\n<body>\n<h1>";
  AppendHtml(out, name);
  out += "</h1>\n<p>Электронное портфолио студента</p>\n";

  out += "<h2>Сведения об обучении</h2>\n";
  if (stud.empty()) {
    out += "<p class=\"missing\">Сведений нет.</p>\n";
  } else {
    const storage::StudInfoRow& s = stud.front();
    std::string group = s.gt_id;
    if (!s.gt_name.empty()) group += (group.empty() ? "" : " ") + s.gt_name;
    out += "<table class=\"info\">\n";
    AppendInfoRow(out, "Уровень образования", s.sel_name);
    AppendInfoRow(out, "Форма обучения", s.study_form_name);
    AppendInfoRow(out, "Факультет", s.f_name);
    AppendInfoRow(out, "Курс", s.kurs);
    AppendInfoRow(out, "Группа", group);
    out += "</table>\n";
  }
  out += "<p class=\"points\">Баллы: <strong>" +
         std::to_string(user != users.end() ? storage::PortfolioPoints(d, vy_id) : 0) +
         "</strong></p>\n";

  out += "<h2>Достижения</h2>\n";
  if (docs.empty()) {
    out += "<p class=\"missing\">Достижений нет.</p>\n";
  } else {
    out +=
        "<table class=\"docs\">\n<thead><tr><th>Тип</th><th>Дата</th><th>Название</th>"
        "<th>Описание</th><th>Подтверждающий документ</th></tr></thead>\n<tbody>\n";
    for (const PageDoc& row : docs) {
      const models::UserDoc& doc = *row.doc;
      const auto type = type_of.find(doc.Type);
      out += "<tr><td>";
      if (type != type_of.end()) {
        AppendHtml(out, type->second->Name);
      } else {
        out += "<span class=\"missing\">—</span>";
      }
      out += "</td><td>";
      AppendHtml(out, doc.Date);
      out += "</td><td>";
      AppendHtml(out, doc.Name);
      out += "</td><td class=\"desc\">";
      AppendHtml(out, doc.Desc);
      out += "</td><td>";
      if (row.proof != nullptr) {
        out += "<a href=\"";
        out += kFilesPrefix;
        AppendUrlPath(out, row.proof->name);
        out += "\">";
        AppendHtml(out, row.proof->name);
        out += "</a>";
      } else if (doc.LinkURL.empty()) {
        out += "<span class=\"missing\">—</span>";
      } else {
        out += "<span class=\"missing\">";
        AppendHtml(out, base::BaseName(doc.LinkURL));
        out += " (файл не найден)</span>";
      }
      out += "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
  }
  out += "<footer>Сформировано " + base::LocalDate(now) + ".</footer>\n</body>\n</html>\n";
  return out;
}

models::Error ZipError(std::string_view what, zip_error_t* error) {
  return models::Error::Internal("cannot write the archive: " + std::string(what) + ": " +
                                 zip_error_strerror(error));
}

// Archive owns an open libzip archive: discarded unless closed.
struct Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip != nullptr) zip_discard(zip);
  }
};

// AddEntry adds `source` as `name`, stored as it is or deflated, with the time `mtime`. The
// source is freed on failure.
models::Status AddEntry(zip_t* zip, const std::string& name, zip_source_t* source, bool store,
                        std::time_t mtime) {
  if (source == nullptr) return models::Fail(ZipError(name, zip_get_error(zip)));
  const zip_int64_t at = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (at < 0) {
    zip_source_free(source);
    return models::Fail(ZipError(name, zip_get_error(zip)));
  }
  const auto index = static_cast<zip_uint64_t>(at);
  if (zip_set_file_compression(zip, index, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(zip, index, mtime, 0) != 0) {
    return models::Fail(ZipError(name, zip_get_error(zip)));
  }
  return models::Ok();
}

// AddProof adds `proof` as "files/<name>", read from its file when the archive is written.
models::Status AddProof(zip_t* zip, const Proof& proof) {
  auto state = std::make_unique<ProofReader>();
  state->proof = proof;
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function(zip, ReadProof, state.get());
  if (source == nullptr) {
    zip_error_fini(&state->error);
  } else {
    state.release();  // the source frees it (ZIP_SOURCE_FREE)
  }
  return AddEntry(zip, std::string(kFilesPrefix) + proof.name, source, true, proof.mtime);
}

}  // namespace

models::Result<http::FileBody> WritePortfolioArchive(const models::DataStore& d,
                                                     std::string_view vy_id,
                                                     const storage::DocumentDirs& dirs,
                                                     std::time_t now) {
  const std::string id(vy_id);
  std::string view = json::Render(storage::PortfolioViewOf(d, id), json::kReply);
  view.push_back('\n');

  // Each file once, however many documents link to it; rows keep the documents' order.
  std::vector<Proof> proofs;
  std::vector<std::optional<size_t>> proof_of;
  std::vector<const models::UserDoc*> live;
  std::unordered_map<std::string, size_t> by_name;
  const std::vector<std::string> roots = DocumentRoots(dirs);
  storage::ForEachDocOf(d.UserDocs, id, [&](const models::UserDoc& doc) {
    if (doc.IsDeleted != 0) return;
    live.push_back(&doc);
    std::optional<Proof> proof = FindProof(d, dirs, roots, id, doc.LinkURL);
    if (!proof) {
      proof_of.emplace_back();
      return;
    }
    auto [it, added] = by_name.try_emplace(proof->name, proofs.size());
    if (added) proofs.push_back(std::move(*proof));
    proof_of.emplace_back(it->second);
  });
  std::vector<PageDoc> rows;
  rows.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    rows.push_back({live[i], proof_of[i] ? &proofs[*proof_of[i]] : nullptr});
  }
  const std::string page = RenderPage(d, id, rows, now);

  // libzip writes a scratch file beside the archive and renames it over the archive: a
  // private directory keeps both away from other files and is removed whatever happens.
  std::string dir = base::TempDirectory() + "/meritbook-archive-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return models::Fail(models::ErrnoError("mkdtemp", dir));
  struct RemoveDir {
    const std::string& dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_dir{dir};
  const std::string path = dir + "/portfolio.zip";

  Archive archive;
  int code = 0;
  archive.zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (archive.zip == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    models::Error e = ZipError(path, &error);
    zip_error_fini(&error);
    return models::Fail(std::move(e));
  }
  // The texts stay alive until zip_close below, which reads them.
  zip_t* zip = archive.zip;
  if (models::Status s = AddEntry(zip, kViewEntry,
                                  zip_source_buffer(zip, view.data(), view.size(), 0), false, now);
      !s) {
    return models::Fail(s.error());
  }
  if (models::Status s = AddEntry(zip, kPageEntry,
                                  zip_source_buffer(zip, page.data(), page.size(), 0), false, now);
      !s) {
    return models::Fail(s.error());
  }
  // Proof files are mostly PDFs and photos, already compressed: stored as they are.
  for (const Proof& proof : proofs) {
    if (models::Status s = AddProof(zip, proof); !s) return models::Fail(s.error());
  }
  if (zip_close(zip) != 0) return models::Fail(ZipError(path, zip_get_error(zip)));
  archive.zip = nullptr;  // closed: nothing left to discard

  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return models::Fail(models::ErrnoError("open", path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return models::Fail(models::ErrnoError("fstat", path));
  return http::FileBody{fd.release(), static_cast<uint64_t>(st.st_size)};
}

std::string ArchiveFileName(std::string_view vy_id, std::time_t now) {
  std::string name = "portfolio-";
  for (char c : vy_id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return name + "-" + base::LocalDate(now) + ".zip";
}

}  // namespace meritbook::httpapi
