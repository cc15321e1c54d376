#include "httpapi/portfolio_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/posix.h"
#include "base/text.h"
#include "base/time_format.h"
#include "httpapi/portfolio_json.h"
#include "models/json.h"
#include "portfolio/doc_index.h"
#include "portfolio/documents.h"
#include "portfolio/points.h"
#include "storage/store.h"

namespace meritbook::httpapi {

namespace {

namespace json = models::json;

constexpr char kViewEntry[] = "portfolio.json";
constexpr char kPageEntry[] = "index.html";
constexpr std::string_view kFilesPrefix = "files/";
// Proof files are copied into the archive this much at a time.
constexpr size_t kProofPiece = 64u << 10;

// Proof: a document's file as the archive holds it.
struct Proof {
  std::string name;   // base name of the documents' links
  std::string entry;  // the entry is "files/<entry>": SafeEntryName, made unique
  std::string path;   // real path
};

// Unpackable: a name that can go into "files/" at all: not "." or "..", no "\" (a separator
// on Windows), valid UTF-8. Stored uploads always qualify.
bool Unpackable(std::string_view name) {
  return name != "." && name != ".." && name != "/" && name.find('\\') == std::string_view::npos &&
         !portfolio::HasControlByte(name) && base::IsValidUtf8(name);
}

// RealPath: `path` with every symbolic link resolved; "" when it does not resolve.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// DocumentRoots: the document directories that exist, as real paths.
std::vector<std::string> DocumentRoots(const DocumentDirs& dirs) {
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

// FindProof: the proof file of a document of `owner` linking to `link`, when `reader` may
// download it; none when there is no such regular file, when it belongs to another user (a
// link stored before links were checked), when the reader could not download it, when its
// name cannot be unpacked, or when a symbolic link leads it out of the document directories
// (`roots`).
std::optional<Proof> FindProof(const models::DataStore& d, const DocumentDirs& dirs,
                               const std::vector<std::string>& roots, std::string_view owner,
                               const ArchiveReader& reader, std::string_view link) {
  if (link.empty() || portfolio::HasControlByte(link)) return std::nullopt;
  std::string name = base::BaseName(link);
  if (!Unpackable(name) || portfolio::DocOwnerForFilename(d, name) != owner) return std::nullopt;
  const Download download = DecideDownload(d, dirs, name, reader.share_code, reader.caller);
  if (download.verdict != Download::Verdict::kServe) return std::nullopt;
  std::string path = RealPath(download.path);
  struct stat st;
  // Only regular files: a FIFO or a device would be read without end.
  if (path.empty() || !IsInside(path, roots) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return Proof{std::move(name), "", std::move(path)};
}

// IsBidiControl: the code points that reorder the text around them.
bool IsBidiControl(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// DecodeUtf8: the code point of the valid sequence of `len` bytes at `p`.
uint32_t DecodeUtf8(const char* p, size_t len) {
  const auto b = [p](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// IsDeviceName: the stem (up to the first ".", trailing spaces dropped) names a Windows
// device, which opening the unpacked file would open instead.
bool IsDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base::EqualsIgnoreCase(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!base::EqualsIgnoreCase(prefix, "COM") && !base::EqualsIgnoreCase(prefix, "LPT")) {
    return false;
  }
  const std::string_view digit = stem.substr(3);
  // Windows counts the superscript digits one to three as digits here too.
  return (digit.size() == 1 && base::IsAsciiDigit(digit[0])) || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

// UniqueEntry gives `entry`, or when `taken` holds it already (two names made safe alike),
// the first free of "<stem>-2<ext>", "<stem>-3<ext>", ...; and takes it.
std::string UniqueEntry(std::string entry, std::unordered_set<std::string>& taken) {
  if (!taken.contains(entry)) {
    taken.insert(entry);
    return entry;
  }
  const size_t dot = entry.rfind('.');
  const size_t cut = dot == std::string::npos || dot == 0 ? entry.size() : dot;
  for (int n = 2;; ++n) {
    std::string candidate = entry.substr(0, cut) + "-" + std::to_string(n) + entry.substr(cut);
    if (taken.insert(candidate).second) return candidate;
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
  base::AppendPercentEncoded(out, name, [](char c) {
    return base::IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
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
  const std::vector<portfolio::StudInfoRow> stud = portfolio::StudInfo(d, vy_id);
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
    const portfolio::StudInfoRow& s = stud.front();
    std::string group = s.GtID;
    if (!s.GtName.empty()) group += (group.empty() ? "" : " ") + s.GtName;
    out += "<table class=\"info\">\n";
    AppendInfoRow(out, "Уровень образования", s.SelName);
    AppendInfoRow(out, "Форма обучения", s.StudyFormName);
    AppendInfoRow(out, "Факультет", s.FName);
    AppendInfoRow(out, "Курс", s.Kurs);
    AppendInfoRow(out, "Группа", group);
    out += "</table>\n";
  }
  out += "<p class=\"points\">Баллы: <strong>" +
         std::to_string(user != users.end() ? portfolio::PortfolioPoints(d, vy_id) : 0) +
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
        AppendUrlPath(out, row.proof->entry);
        out += "\">";
        AppendHtml(out, row.proof->entry);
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

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

// NewEntry: the header of a regular file. Its size stays unset: the sizes and the checksum go
// after the data (in a data descriptor, with room for 64-bit sizes) and into the central
// directory, so the local header holds zeros, as strict readers want of a streamed entry.
EntryPtr NewEntry(const std::string& name, std::time_t mtime) {
  EntryPtr e(archive_entry_new());
  if (!e) return e;
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_mtime(e.get(), mtime, 0);
  return e;
}

// ArchiveSource writes the archive while it is read: each Read runs the next step (an entry's
// header with a small text, or the next piece of a proof file) through libarchive into
// `pending_`, then hands that out; so the output held never exceeds about one piece.
class ArchiveSource final : public http::BodySource {
 public:
  ArchiveSource(std::string view, std::string page, std::vector<Proof> proofs, std::time_t now,
                std::shared_ptr<void> slot)
      : view_(std::move(view)),
        page_(std::move(page)),
        proofs_(std::move(proofs)),
        now_(now),
        slot_(std::move(slot)) {}

  ~ArchiveSource() override {
    if (archive_ == nullptr) return;
    // Unfinished (the client went, or a step failed): freeing closes the archive, whose last
    // bytes go nowhere. Marking it failed instead would skip the close, and with it the
    // release of libarchive's output state.
    discarding_ = true;
    archive_write_free(archive_);
  }

  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  models::Status Open() {
    archive_ = archive_write_new();
    if (archive_ == nullptr)
      return models::Fail(models::Error::Internal("cannot write the archive: out of memory"));
    // Unblocked (every write reaches Collect as it comes) and never padded: ZIP has no blocks.
    if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
        archive_write_set_option(archive_, "zip", "hdrcharset", "UTF-8") < ARCHIVE_WARN ||
        archive_write_set_bytes_per_block(archive_, 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
        archive_write_open(archive_, this, nullptr, &ArchiveSource::Collect, nullptr) !=
            ARCHIVE_OK) {
      return models::Fail(Failure("setting up"));
    }
    piece_ = std::make_unique<char[]>(kProofPiece);
    return models::Ok();
  }

  models::Result<size_t> Read(char* buf, size_t size) override {
    while (sent_ == pending_.size()) {
      pending_.clear();
      sent_ = 0;
      if (stage_ == Stage::kDone) return 0;
      if (models::Status s = Step(); !s) {
        // A failed archive cannot go on: the reply is cut off here.
        stage_ = Stage::kFailed;
        pending_.clear();
        return models::Fail(s.error());
      }
    }
    const size_t n = std::min(size, pending_.size() - sent_);
    std::memcpy(buf, pending_.data() + sent_, n);
    sent_ += n;
    return n;
  }

 private:
  enum class Stage { kView, kPage, kProofStart, kProofData, kClose, kDone, kFailed };

  static la_ssize_t Collect(struct archive*, void* self, const void* data, size_t n) {
    ArchiveSource& source = *static_cast<ArchiveSource*>(self);
    if (!source.discarding_) source.pending_.append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  }

  models::Error Failure(std::string_view what) const {
    const char* text = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
    return models::Error::Internal("cannot write the archive: " + std::string(what) + ": " +
                                   (text != nullptr ? text : "unknown error"));
  }

  models::Status Step() {
    switch (stage_) {
      case Stage::kView:
        stage_ = Stage::kPage;
        return WriteText(kViewEntry, view_);
      case Stage::kPage:
        stage_ = proofs_.empty() ? Stage::kClose : Stage::kProofStart;
        return WriteText(kPageEntry, page_);
      case Stage::kProofStart:
        return StartProof();
      case Stage::kProofData:
        return CopyPiece();
      case Stage::kClose:
        stage_ = Stage::kDone;
        if (archive_write_close(archive_) != ARCHIVE_OK) return models::Fail(Failure("closing"));
        return models::Ok();
      case Stage::kDone:
      case Stage::kFailed:
        break;
    }
    return models::Fail(models::Error::Internal("cannot write the archive: read past its end"));
  }

  // WriteText writes a text entry in one go, deflated; the text is dropped once written.
  models::Status WriteText(const char* name, std::string& text) {
    EntryPtr e = NewEntry(name, now_);
    if (!e || archive_write_zip_set_compression_deflate(archive_) != ARCHIVE_OK ||
        archive_write_header(archive_, e.get()) < ARCHIVE_WARN ||
        archive_write_data(archive_, text.data(), text.size()) !=
            static_cast<la_ssize_t>(text.size()) ||
        archive_write_finish_entry(archive_) != ARCHIVE_OK) {
      return models::Fail(Failure(name));
    }
    std::string().swap(text);
    return models::Ok();
  }

  // StartProof opens the next proof file and writes its entry's header; the entry takes the
  // size and time the open file has now.
  models::Status StartProof() {
    const Proof& proof = proofs_[next_];
    // The path is real, so O_NOFOLLOW refuses a link put in the file's place since; and
    // O_NONBLOCK keeps a FIFO put there from hanging the reply.
    fd_.reset(::open(proof.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd_) return models::Fail(models::ErrnoError("open", proof.path));
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return models::Fail(models::ErrnoError("fstat", proof.path));
    if (!S_ISREG(st.st_mode)) return models::Fail(models::ErrnoError("open", proof.path, EINVAL));
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
    left_ = static_cast<uint64_t>(st.st_size);
    const std::string name = std::string(kFilesPrefix) + proof.entry;
    // Proof files are mostly PDFs and photos, already compressed: stored as they are.
    EntryPtr e = NewEntry(name, st.st_mtime);
    if (!e || archive_write_zip_set_compression_store(archive_) != ARCHIVE_OK ||
        archive_write_header(archive_, e.get()) < ARCHIVE_WARN) {
      return models::Fail(Failure(name));
    }
    stage_ = Stage::kProofData;
    return left_ == 0 ? EndProof() : models::Ok();
  }

  // CopyPiece copies the next piece of the open proof file: exactly the size its header
  // gave, so a file that grows meanwhile still matches; one that shrinks fails the archive.
  models::Status CopyPiece() {
    const Proof& proof = proofs_[next_];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kProofPiece));
    const ssize_t n = base::ReadRetry(fd_.get(), piece_.get(), want);
    if (n < 0) return models::Fail(models::ErrnoError("read", proof.path));
    if (n == 0) {
      return models::Fail(
          models::Error::Internal("cannot write the archive: " + proof.path + " shrank"));
    }
    if (archive_write_data(archive_, piece_.get(), static_cast<size_t>(n)) != n) {
      return models::Fail(Failure(proof.entry));
    }
    left_ -= static_cast<uint64_t>(n);
    return left_ == 0 ? EndProof() : models::Ok();
  }

  models::Status EndProof() {
    fd_.reset();
    if (archive_write_finish_entry(archive_) != ARCHIVE_OK) {
      return models::Fail(Failure(proofs_[next_].entry));
    }
    stage_ = ++next_ < proofs_.size() ? Stage::kProofStart : Stage::kClose;
    return models::Ok();
  }

  std::string view_;
  std::string page_;
  std::vector<Proof> proofs_;
  const std::time_t now_;
  std::shared_ptr<void> slot_;  // held while the archive is made

  struct archive* archive_ = nullptr;
  Stage stage_ = Stage::kView;
  size_t next_ = 0;  // the proof being written
  base::ScopedFd fd_;
  uint64_t left_ = 0;  // bytes of the open proof file still to copy
  std::unique_ptr<char[]> piece_;
  std::string pending_;      // output not yet handed out
  bool discarding_ = false;  // being destroyed: output goes nowhere
  size_t sent_ = 0;          // of pending_
};

}  // namespace

ArchiveSlots::ArchiveSlots(int limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

std::shared_ptr<void> ArchiveSlots::Take() {
  int used = state_->used.load();
  do {
    if (used >= state_->limit) return nullptr;
  } while (!state_->used.compare_exchange_weak(used, used + 1));
  // The handle points at the count it holds a place in; its deleter gives the place back.
  return std::shared_ptr<void>(state_.get(), [state = state_](void*) { state->used.fetch_sub(1); });
}

std::string SafeEntryName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  if (IsDeviceName(name)) out += '_';
  for (size_t i = 0; i < name.size();) {
    const size_t len = std::max<size_t>(base::Utf8SequenceLength(name, i), 1);
    if (name[i] == ':' || IsBidiControl(DecodeUtf8(name.data() + i, len))) {
      out += '_';
    } else {
      out.append(name, i, len);
    }
    i += len;
  }
  return out;
}

models::Result<std::shared_ptr<http::BodySource>> StreamPortfolioArchive(
    const models::DataStore& d, std::string_view vy_id, const DocumentDirs& dirs,
    const ArchiveReader& reader, std::time_t now, std::shared_ptr<void> slot) {
  const std::string id(vy_id);
  std::string view = json::Render(PortfolioViewOf(d, id), json::kReply);
  view.push_back('\n');

  // Each file once, however many documents link to it; rows keep the documents' order.
  std::vector<Proof> proofs;
  std::vector<std::optional<size_t>> proof_of;
  std::vector<const models::UserDoc*> live;
  std::unordered_map<std::string, size_t> by_name;
  std::unordered_set<std::string> entries;
  const std::vector<std::string> roots = DocumentRoots(dirs);
  portfolio::ForEachDocOf(d.UserDocs, id, [&](const models::UserDoc& doc) {
    if (doc.IsDeleted != 0) return;
    live.push_back(&doc);
    std::optional<Proof> proof = FindProof(d, dirs, roots, id, reader, doc.LinkURL);
    if (!proof) {
      proof_of.emplace_back();
      return;
    }
    auto [it, added] = by_name.try_emplace(proof->name, proofs.size());
    if (added) {
      proof->entry = UniqueEntry(SafeEntryName(proof->name), entries);
      proofs.push_back(std::move(*proof));
    }
    proof_of.emplace_back(it->second);
  });
  std::vector<PageDoc> rows;
  rows.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    rows.push_back({live[i], proof_of[i] ? &proofs[*proof_of[i]] : nullptr});
  }
  std::string page = RenderPage(d, id, rows, now);
  rows.clear();

  auto source = std::make_shared<ArchiveSource>(std::move(view), std::move(page), std::move(proofs),
                                                now, std::move(slot));
  if (models::Status s = source->Open(); !s) return models::Fail(s.error());
  return source;
}

std::string ArchiveFileName(std::string_view vy_id, std::time_t now) {
  std::string name = "portfolio-";
  for (char c : vy_id) {
    const bool plain = base::IsAsciiAlnum(c) || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return name + "-" + base::LocalDate(now) + ".zip";
}

}  // namespace meritbook::httpapi
