// Achievement documents: adding, editing and deleting one's own documents, and downloading
// stored proof files.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/token.h"
#include "base/posix.h"
#include "base/time_format.h"
#include "http/params.h"
#include "http/reply.h"
#include "http/serve_file.h"
#include "httpapi/api.h"
#include "httpapi/document_files.h"
#include "httpapi/field_limits.h"
#include "httpapi/jtable.h"
#include "httpapi/request_token.h"
#include "models/codec.h"
#include "portfolio/doc_index.h"
#include "portfolio/documents.h"
#include "portfolio/points.h"

namespace meritbook::httpapi {

namespace {

// CheckLink refuses a document link that names a file the caller may not claim: one whose
// name holds a control byte, another user's stored upload, or a file another user's live
// document links to (the first live link decides who may read a file).
models::Status CheckLink(const models::DataStore& d, const std::string& me, std::string_view link) {
  switch (portfolio::CheckDocumentLink(d, me, link)) {
    case portfolio::LinkCheck::kAllowed:
      return models::Ok();
    case portfolio::LinkCheck::kBadName:
      return models::Fail(models::Error::InvalidArgument("Invalid file name"));
    case portfolio::LinkCheck::kOtherOwner:
      break;
  }
  return models::Fail(models::Error::PermissionDenied("File belongs to another user"));
}

models::Error TooManyDocuments(uint64_t max) {
  return models::Error::InvalidArgument("Too many documents: at most " + std::to_string(max) +
                                        " per user");
}

models::Error TooMuchText(uint64_t max) {
  return models::Error::InvalidArgument("Too much text: at most " + std::to_string(max) +
                                        " bytes in the documents of one user");
}

// TextBytes counts the bytes of every text a document stores: what the per-user cap on text
// weighs.
uint64_t TextBytes(const models::UserDoc& doc) {
  uint64_t n = 0;
  models::ForEachText(doc, [&n](const std::string& s) { n += s.size(); });
  return n;
}

// LiveTextBytes counts the texts of the live documents of user `vy_id`.
uint64_t LiveTextBytes(const models::DataStore& d, const std::string& vy_id) {
  uint64_t n = 0;
  portfolio::ForEachDocOf(d.UserDocs, vy_id, [&n](const models::UserDoc& doc) {
    if (doc.IsDeleted == 0) n += TextBytes(doc);
  });
  return n;
}

std::string Field(const http::FormMap& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

}  // namespace

void API::HandleChangeDocument(http::Response& w, http::Request& r) {
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;
  const http::FormMap f = http::PostMap(r);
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
      if (models::Status s = CheckFieldLength(f, field, max); !s)
        return http::WriteError(w, s.error());
    }
  }

  models::AuditLog audit(ActorOf(*caller, r));
  const auto change = [&](models::DataStore& d) -> models::Status {
    // Counted here, inside the change, so that parallel adds cannot pass the cap together.
    // Only growth is refused: a user above the cap (data from before it) may still shrink.
    const uint64_t max_text = cfg_.limits.text_bytes_per_user;
    const uint64_t text_before = max_text == 0 ? 0 : LiveTextBytes(d, me);
    uint64_t text_after = text_before;
    if (act == "add") {
      std::string link = Field(f, "img");
      if (link.empty()) link = Field(f, "link_url");
      if (models::Status ok = CheckLink(d, me, link); !ok) return ok;
      if (const uint64_t max = cfg_.limits.documents_per_user; max != 0) {
        uint64_t live = 0;
        portfolio::ForEachDocOf(d.UserDocs, me, [&](const models::UserDoc& doc) {
          if (doc.IsDeleted == 0) ++live;
        });
        if (live >= max) return models::Fail(TooManyDocuments(max));
      }
      models::Result<int64_t> id = models::TakeId(d.NextDocID, "next_doc_id");
      if (!id) return models::Fail(id.error());
      models::UserDoc doc;
      doc.ID = *id;
      doc.VyID = me;
      doc.Name = Field(f, "name");
      doc.Desc = Field(f, "desc");
      doc.Date = Field(f, "date");
      if (doc.Date.empty()) doc.Date = base::LocalDate(std::time(nullptr));
      doc.Type = ParseInt(Field(f, "type"), 1);
      doc.LinkURL = std::move(link);
      doc.IsDeleted = 0;
      text_after += TextBytes(doc);
      audit.Record<models::UserDoc>("document.add", "document", std::to_string(doc.ID), me, nullptr,
                                    &doc);
      d.UserDocs.mut().push_back(std::move(doc));
    } else if (act == "del") {
      const int64_t id = ParseInt(Field(f, "id"), 0);
      models::DocList& docs = d.UserDocs.mut();
      for (size_t i = 0; i < docs.size(); ++i) {
        if (docs[i].VyID != me || docs[i].ID != id) continue;
        const models::UserDoc before = docs[i];
        models::UserDoc& doc = docs.Mutable(i);
        doc.IsDeleted = 1;
        audit.Record("document.delete", "document", std::to_string(id), me, &before, &doc);
      }
    } else if (act == "set") {
      const int64_t id = ParseInt(Field(f, "id"), 0);
      const std::string img = Field(f, "img");
      if (!img.empty()) {
        if (models::Status ok = CheckLink(d, me, img); !ok) return ok;
      }
      models::DocList& docs = d.UserDocs.mut();
      for (size_t i = 0; i < docs.size(); ++i) {
        if (docs[i].VyID != me || docs[i].ID != id) continue;
        const models::UserDoc before = docs[i];
        models::UserDoc& doc = docs.Mutable(i);
        if (doc.IsDeleted == 0) text_after -= TextBytes(doc);
        doc.Name = Field(f, "name");
        doc.Desc = Field(f, "desc");
        doc.Date = Field(f, "date");
        doc.Type = ParseInt(Field(f, "type"), doc.Type);
        if (!img.empty()) doc.LinkURL = img;
        if (doc.IsDeleted == 0) text_after += TextBytes(doc);
        audit.Record("document.edit", "document", std::to_string(id), me, &before, &doc);
      }
    } else {
      return models::Fail(models::Error::InvalidArgument("Unknown act"));
    }
    if (max_text != 0 && text_after > max_text && text_after > text_before) {
      return models::Fail(TooMuchText(max_text));
    }
    portfolio::RecomputePoints(d, me);
    return models::Ok();
  };
  models::Status s = store_.Update(change, &audit);

  if (!s) return http::WriteError(w, s.error());
  http::WriteSuccess(w);
}

void API::HandleDownloadDocument(http::Response& w, http::Request& r) {
  std::string name = http::Query(r, "file");
  if (name.empty()) name = http::Query(r, "name");
  if (name.empty()) return http::WritePlainError(w, "bad request", 400);
  // The file system would see such a name cut at its NUL: no file has it.
  if (portfolio::HasControlByte(name)) return http::WritePlainError(w, "404 page not found", 404);

  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());

  // Anonymous callers are fine here: a share code may open the file.
  models::Result<std::optional<auth::Caller>> resolved = authn_.Resolve(ExtractToken(r));
  if (!resolved) return http::WriteError(w, resolved.error());
  std::optional<models::AuthUser> caller;
  if (*resolved) caller = (*resolved)->user;
  // Only the base name is ever used: "../../x.pdf" asks for x.pdf.
  const Download d = DecideDownload(**snap, {paths_.upload_dir, paths_.static_dir}, name,
                                    http::Query(r, "key"), caller ? &*caller : nullptr);
  switch (d.verdict) {
    case Download::Verdict::kForbidden:
      return http::WriteError(w, models::Error::PermissionDenied("Forbidden"));
    case Download::Verdict::kNotFound:
      return http::WritePlainError(w, "404 page not found", 404);
    case Download::Verdict::kServe:
      return http::ServeFile(w, d.path);
  }
}

}  // namespace meritbook::httpapi
