// The portfolio endpoints: the portfolio view by share code or for a signed-in caller, the
// same portfolio as a ZIP archive with its proof files, resolving a share code, and the
// owner's settings (publication, avatar, share codes).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/time_format.h"
#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/field_limits.h"
#include "httpapi/portfolio_archive.h"
#include "httpapi/portfolio_json.h"
#include "httpapi/request_token.h"
#include "models/codec.h"
#include "portfolio/documents.h"
#include "portfolio/points.h"
#include "portfolio/roles.h"
#include "portfolio/share_codes.h"

namespace meritbook::httpapi {

namespace {

constexpr std::string_view kCodeNotFound = "Код не найден";
constexpr std::string_view kCodeMismatch = "Код не соответствует портфолио";
constexpr std::string_view kCodeMissing = "Код не указан";
constexpr std::string_view kUserNotFound = "User not found";
constexpr std::string_view kNotPublished = "Portfolio is not published";
constexpr std::string_view kArchivesBusy = "Too many archives are being made; try again shortly";
constexpr std::string_view kArchivesRetrySeconds = "10";

// IsOn: the values a web form sends for a ticked box.
bool IsOn(std::string_view v) { return v == "1" || v == "true" || v == "on"; }

constexpr int64_t kMaxShareCodeDays = 3650;
constexpr uint64_t kMaxShareCodeLabelChars = 200;
// A configured cap beyond this many days (about 270 years) counts as this many, which keeps
// the expiry time clear of overflow.
constexpr uint64_t kLongestCappedDays = 100000;

// ShareCodeTerms: what a "generate" request asks of its new code.
struct ShareCodeTerms {
  uint64_t days = 0;  // lifetime in days; 0: until revoked
  std::string label;  // trimmed; empty: none
};

// ReadShareCodeTerms reads the optional "expires_in_days" and "label" of a "generate" form
// and applies the configured cap `max_days` (0: none). InvalidArgument for a lifetime that
// is not a whole number from 1 to 3650, or a label longer than 200 characters.
models::Result<ShareCodeTerms> ReadShareCodeTerms(const http::FormMap& f, uint64_t max_days) {
  ShareCodeTerms terms;
  if (auto it = f.find("expires_in_days"); it != f.end()) {
    const std::string& text = it->second;
    int64_t days = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (text.empty() || text[0] < '0' || text[0] > '9' || ec != std::errc() ||
        end != text.data() + text.size() || days < 1 || days > kMaxShareCodeDays) {
      return models::Fail(models::Error::InvalidArgument(
          "expires_in_days must be a whole number from 1 to " + std::to_string(kMaxShareCodeDays)));
    }
    terms.days = static_cast<uint64_t>(days);
  }
  if (auto it = f.find("label"); it != f.end()) {
    terms.label = std::string(base::TrimUnicodeSpace(it->second));
    if (CharCount(terms.label) > kMaxShareCodeLabelChars) {
      return models::Fail(models::Error::InvalidArgument(
          "label must be at most " + std::to_string(kMaxShareCodeLabelChars) + " characters"));
    }
  }
  if (max_days > 0) {
    max_days = std::min(max_days, kLongestCappedDays);
    if (terms.days == 0 || terms.days > max_days) terms.days = max_days;
  }
  return terms;
}

// ApplySettings changes the caller's record by the form: publication flags and avatar.
void ApplySettings(models::User& u, const http::FormMap& f) {
  if (auto it = f.find("published"); it != f.end())
    u.IsPublished = models::FlagText(IsOn(it->second));
  if (auto it = f.find("public"); it != f.end()) u.IsPublic = models::FlagText(IsOn(it->second));
  if (auto it = f.find("img"); it != f.end() && !it->second.empty()) u.Img = it->second;
}

}  // namespace

std::optional<std::string> API::ViewablePortfolio(http::Response& w, http::Request& r,
                                                  std::optional<models::AuthUser>* caller_out) {
  auto refuse = [&w](const models::Error& e) -> std::optional<std::string> {
    http::WriteError(w, e);
    return std::nullopt;
  };
  const std::string key = http::Query(r, "key");
  if (!key.empty()) {
    // A share code opens the view on its own: a token sent alongside is not looked at.
    models::Result<storage::Snapshot> snap = store_.Load();
    if (!snap) return refuse(snap.error());
    const std::string owner = portfolio::ResolveShareCode(**snap, key, std::time(nullptr));
    if (owner.empty()) return refuse(models::Error::NotFound(std::string(kCodeNotFound)));
    if (http::Query(r, "pid", owner) != owner)
      return refuse(models::Error::PermissionDenied(std::string(kCodeMismatch)));
    return owner;
  }
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return std::nullopt;
  if (caller_out != nullptr) *caller_out = caller;
  std::string wanted = http::Query(r, "pid", caller->VyID);
  if (wanted != caller->VyID) {
    // Another user's portfolio: only staff, or anybody once its owner has published it.
    models::Result<storage::Snapshot> snap = store_.Load();
    if (!snap) return refuse(snap.error());
    if (!portfolio::MaySeePortfolio(**snap, caller->VyID, wanted)) {
      return refuse(models::Error::PermissionDenied(std::string(kNotPublished)));
    }
  }
  return wanted;
}

void API::HandlePortfolioView(http::Response& w, http::Request& r) {
  const std::optional<std::string> owner = ViewablePortfolio(w, r);
  if (!owner) return;
  models::Result<PortfolioSources> sources = LoadPortfolioSources(store_, *owner);
  if (!sources) return http::WriteError(w, sources.error());
  http::WriteSharedJson(w, 200, portfolio_views_.Get(*sources, *owner));
}

void API::HandlePortfolioArchive(http::Response& w, http::Request& r) {
  std::optional<models::AuthUser> caller;
  const std::optional<std::string> owner = ViewablePortfolio(w, r, &caller);
  if (!owner) return;
  std::shared_ptr<void> slot = archive_slots_.Take();
  if (!slot) {
    http::WriteError(w, models::Error::Busy(std::string(kArchivesBusy)));
    w.headers.Set("Retry-After", kArchivesRetrySeconds);
    return;
  }
  // One snapshot, only read: the archive leaves the data file as it is, stale points included.
  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  const std::time_t now = std::time(nullptr);
  // The files in it are those this very request could download one by one.
  const ArchiveReader reader{http::Query(r, "key"), caller ? &*caller : nullptr};
  models::Result<std::shared_ptr<http::BodySource>> zip = StreamPortfolioArchive(
      **snap, *owner, {paths_.upload_dir, paths_.static_dir}, reader, now, std::move(slot));
  snap->reset();
  if (!zip) return http::WriteError(w, zip.error());
  w.status = 200;
  w.body.clear();
  w.stream = std::move(*zip);
  w.headers.Set("Content-Type", "application/zip");
  w.headers.Set("Content-Disposition",
                "attachment; filename=\"" + ArchiveFileName(*owner, now) + "\"");
  w.headers.Set("X-Content-Type-Options", "nosniff");
}

void API::HandleOpenSharedPortfolio(http::Response& w, http::Request& r) {
  const std::string key = http::Query(r, "key");
  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  const std::string owner = portfolio::ResolveShareCode(**snap, key, std::time(nullptr));
  if (owner.empty())
    return http::WriteError(w, models::Error::NotFound(std::string(kCodeNotFound)));
  http::WriteJson(w, 200, json::Object{{"pid", owner}});
}

void API::HandlePortfolioSettings(http::Response& w, http::Request& r) {
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;
  const std::string& uid = caller->VyID;
  const http::FormMap fields = http::PostMap(r);
  const auto link = fields.find("link");
  const std::string action = link == fields.end() ? "" : link->second;
  if (action != "list") {
    // The avatar's name reaches the file system on download: no control bytes, no essays.
    if (auto img = fields.find("img");
        img != fields.end() && portfolio::HasControlByte(img->second)) {
      return http::WriteError(w, models::Error::InvalidArgument("Invalid file name"));
    }
    if (models::Status ok = CheckFieldLength(fields, "img", cfg_.limits.name_chars); !ok) {
      return http::WriteError(w, ok.error());
    }
  }
  ShareCodeTerms terms;
  if (action == "generate") {
    // Checked before the change, so a refused request stores nothing at all.
    models::Result<ShareCodeTerms> read = ReadShareCodeTerms(fields, cfg_.share_codes.max_days);
    if (!read) return http::WriteError(w, read.error());
    terms = std::move(*read);
  }

  if (action == "list") {
    models::Result<storage::Snapshot> snap = store_.Load();
    if (!snap) return http::WriteError(w, snap.error());
    const models::UserMap& users = (*snap)->Users.get();
    auto it = users.find(uid);
    if (it == users.end())
      return http::WriteError(w, models::Error::NotFound(std::string(kUserNotFound)));
    return http::WriteSuccess(
        w, {{"user", models::ToValue(it->second)},
            {"share_codes", models::ToValue(portfolio::ShareCodesForUser(**snap, uid))}});
  }

  std::string new_code;
  models::AuditLog audit(ActorOf(*caller, r));
  const auto change = [&](models::DataStore& d) -> models::Status {
    const models::UserMap& users = d.Users.get();
    auto it = users.find(uid);
    if (it == users.end()) return models::Fail(models::Error::NotFound(std::string(kUserNotFound)));
    models::User u = it->second;
    ApplySettings(u, fields);
    // An unchanged record stays shared with the snapshot it came from.
    if (u != it->second) {
      audit.Record("portfolio.settings", "user", uid, uid, &it->second, &u);
      d.Users.mut()[uid] = std::move(u);
    }

    if (action == "revoke") {
      const auto code = fields.find("code");
      if (code == fields.end() || code->second.empty()) {
        return models::Fail(models::Error::InvalidArgument(std::string(kCodeMissing)));
      }
      auto revoked = [&](const models::ExtRow& row) {
        return row.VyID == uid && row.Type == portfolio::kShareCodeType && row.Code == code->second;
      };
      const auto& ext = d.Ext.get();
      if (std::any_of(ext.begin(), ext.end(), revoked)) {
        for (const models::ExtRow& row : ext) {
          if (!revoked(row)) continue;
          audit.Record<models::ExtRow>("share_code.revoke", "share_code", row.Code, uid, &row,
                                       nullptr);
        }
        std::erase_if(d.Ext.mut(), revoked);
      }
    } else if (action == "generate") {
      models::Result<std::string> code = portfolio::GenerateShareCode();
      if (!code) return models::Fail(code.error());
      new_code = std::move(*code);
      const std::time_t now = std::time(nullptr);
      const std::string expires_at =
          terms.days == 0
              ? std::string()
              : base::LocalTimeRFC3339(now + static_cast<std::time_t>(terms.days) * 86400);
      std::vector<models::ExtRow>& ext = d.Ext.mut();
      ext.push_back({uid, std::string(portfolio::kShareCodeType), uid, new_code,
                     base::LocalTimeRFC3339(now), expires_at, terms.label});
      audit.Record<models::ExtRow>("share_code.create", "share_code", new_code, uid, nullptr,
                                   &ext.back());
    }
    return models::Ok();
  };
  models::Status s = store_.Update(change, &audit);
  if (!s) return http::WriteError(w, s.error());

  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  const models::UserMap& users = (*snap)->Users.get();
  auto it = users.find(uid);
  json::Object extra{{"user", models::ToValue(it == users.end() ? models::User{} : it->second)}};
  if (!new_code.empty()) extra["share_code"] = new_code;
  if (action == "generate" || action == "revoke") {
    extra["share_codes"] = models::ToValue(portfolio::ShareCodesForUser(**snap, uid));
  }
  http::WriteSuccess(w, extra);
}

}  // namespace meritbook::httpapi
