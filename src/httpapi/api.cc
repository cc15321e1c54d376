#include "httpapi/api.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <string_view>

#include "base/log.h"
#include "base/metrics.h"
#include "base/text.h"
#include "http/compress.h"
#include "http/reply.h"
#include "httpapi/request_token.h"
#include "portfolio/dictionaries.h"
#include "storage/postgres.h"

namespace meritbook::httpapi {

namespace {

// An empty key would make every token forgeable: sign with a random key that lives as long
// as the process instead (start-up warns that tokens then do not survive a restart).
std::string SigningKey(const std::string& configured) {
  if (!configured.empty()) return configured;
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no entropy: refuse to run unsafely
  return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}

using Handler = void (API::*)(http::Response&, http::Request&);

struct Route {
  std::string_view path;
  Handler handler;
};

// The load balancers' probe, without a key.
constexpr std::string_view kReadyPath = "/ready";

constexpr Route kRoutes[] = {
    {"/", &API::HandleIndex},
    {"/index.php", &API::HandleIndex},
    {"/health.php", &API::HandleHealth},
    {"/health", &API::HandleHealth},
    {kReadyPath, &API::HandleReady},
    {"/setup-storage.php", &API::HandleSetupStorage},
    {"/metrics", &API::HandleMetrics},
    {"/export2/login.php", &API::HandleLogin},
    {"/export2/logout.php", &API::HandleLogout},
    {"/export2/password.php", &API::HandleChangePassword},
    {"/export2/sessions.php", &API::HandleSessions},
    {"/export2/portfolio.php", &API::HandlePortfolioView},
    {"/export2/go.php", &API::HandleOpenSharedPortfolio},
    {"/export2/portfolio-archive.php", &API::HandlePortfolioArchive},
    {"/export/getDocument.php", &API::HandleDownloadDocument},
    {"/export/set-doc.php", &API::HandleChangeDocument},
    {"/export/set-portfolio.php", &API::HandlePortfolioSettings},
    {"/export/get-students.php", &API::HandleRatingList},
    {"/export/get-statsFaculty.php", &API::HandleFacultyStats},
    {"/export/get-statsCrGroup.php", &API::HandleGroupStats},
    {"/export/achTypesActions.php", &API::HandleAchievementTypes},
    {"/export/faqsActions.php", &API::HandleFaqs},
    {"/export/events.php", &API::HandleEvents},
    {"/export2/history.php", &API::HandleHistory},
};

constexpr std::string_view kAvatarPath = "/uploads/uploadAvatar.php";
constexpr std::string_view kDocUploadPath = "/uploads/uploadSDp.php";
constexpr std::string_view kScriptPrefix = "/portfolio/";
constexpr std::string_view kLoginPath = "/export2/login.php";
constexpr std::string_view kPasswordPath = "/export2/password.php";
// The login reads two short fields from its body; anything larger is refused (413) before it
// is read, so that anonymous clients cannot make the server hold and decode big bodies.
constexpr uint64_t kMaxLoginBody = 8u << 10;
// Room for an upload's part headers and boundaries beside the file itself.
constexpr uint64_t kMultipartOverhead = 64u << 10;

// DeclaredLength: the request's Content-Length, 0 when it has none that reads as a number.
uint64_t DeclaredLength(const http::Request& head) {
  const std::string_view v = head.headers.Get("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

// ScriptName: the last element of a "/portfolio/..." path after trailing slashes are removed.
std::string ScriptName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsUploadPath(std::string_view path) { return path == kAvatarPath || path == kDocUploadPath; }

// The route slots past the route table's own.
constexpr size_t kAvatarSlot = std::size(kRoutes);
constexpr size_t kDocUploadSlot = kAvatarSlot + 1;
constexpr size_t kScriptSlot = kAvatarSlot + 2;
constexpr size_t kOtherSlot = kAvatarSlot + 3;
static_assert(kOtherSlot < base::Metrics::kRouteSlots, "raise base::Metrics::kRouteSlots");

bool IsMultipart(std::string_view content_type) {
  return base::StartsWithIgnoreCase(content_type, "multipart/form-data");
}

}  // namespace

size_t RouteSlot(std::string_view path) {
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    if (kRoutes[i].path == path) return i;
  }
  if (path == kAvatarPath) return kAvatarSlot;
  if (path == kDocUploadPath) return kDocUploadSlot;
  if (path.starts_with(kScriptPrefix)) return kScriptSlot;
  return kOtherSlot;
}

std::string_view RouteLabel(size_t slot) {
  if (slot < std::size(kRoutes)) return kRoutes[slot].path;
  switch (slot) {
    case kAvatarSlot:
      return kAvatarPath;
    case kDocUploadSlot:
      return kDocUploadPath;
    case kScriptSlot:
      return kScriptPrefix;
    default:
      return "other";
  }
}

size_t RouteSlotCount() { return kOtherSlot + 1; }

models::Error FileTooLarge(uint64_t max) {
  return models::Error::TooLarge("File too large: at most " + std::to_string(max) + " bytes");
}

namespace {

// OpenDatabase opens the PostgreSQL database when the configuration names one.
std::shared_ptr<storage::Database> OpenDatabase(const config::Config& cfg) {
  if (cfg.storage.backend != "postgres") return nullptr;
  return storage::OpenPostgres({.url = cfg.storage.postgres.url});
}

// OpenStore makes the store the configuration names: data.json in the data directory, or
// the PostgreSQL database `db`.
storage::Store OpenStore(const config::Config& cfg, const std::shared_ptr<storage::Database>& db) {
  if (db) return storage::Store(cfg.storage.data_dir, db);
  return storage::Store(cfg.storage.data_dir);
}

std::unique_ptr<storage::AccountStore> OpenAccounts(const config::Config& cfg,
                                                    const std::shared_ptr<storage::Database>& db) {
  if (db) return storage::OpenDatabaseAccounts(db);
  return storage::OpenFileAccounts(cfg.storage.data_dir);
}

auth::SessionPolicy PolicyOf(const config::AuthSettings& a) {
  return {.idle_seconds = a.session_idle.count(),
          .lifetime_seconds = a.session_lifetime.count(),
          .accept_signed = a.accept_signed_tokens};
}

}  // namespace

API::API(const config::Config& cfg)
    : cfg_(cfg),
      db_(OpenDatabase(cfg)),
      store_(OpenStore(cfg, db_)),
      accounts_(OpenAccounts(cfg, db_)),
      paths_{cfg.storage.data_dir, cfg.uploads.base_dir, cfg.static_dir},
      signer_(SigningKey(cfg.token_secret)),
      login_throttle_(cfg.auth.login_attempts),
      authn_(signer_, store_, PolicyOf(cfg.auth)),
      directory_(cfg.auth.ldap.url.find_first_not_of(' ') == std::string::npos
                     ? nullptr
                     : std::make_unique<auth::Directory>(cfg.auth.ldap)) {
  portfolio::UseDictionaries(cfg.dictionaries.levels, cfg.dictionaries.forms,
                             cfg.dictionaries.faculties);
}

namespace {

// Dispatch runs the handler of the request's path.
void Dispatch(API& api, http::Response& w, http::Request& r) {
  const std::string& path = r.path;
  for (const Route& route : kRoutes) {
    if (route.path == path) return (api.*route.handler)(w, r);
  }
  if (path == kAvatarPath) return api.HandleUpload(w, r, "avatars");
  if (path == kDocUploadPath) return api.HandleUpload(w, r, "portfolio_docs");
  if (path.starts_with(kScriptPrefix)) return api.HandleReferenceScript(w, r, ScriptName(path));
  http::WriteError(w, models::Error::NotFound("not found"));
}

}  // namespace

void API::ServeHttp(http::Response& w, http::Request& r) {
  Dispatch(*this, w, r);
  // Every reply passes here, so whether it is compressed is decided in one place.
  http::CompressReply(r, w);
  TrimEventsIfDue();
}

void API::TrimEventsIfDue() {
  if (cfg_.audit.keep_days == 0) return;
  const int64_t now = std::time(nullptr);
  int64_t due = next_trim_.load(std::memory_order_relaxed);
  if (now < due) return;
  // Once a day: each time drops about a day of events (on the file store, by writing the
  // event file again).
  constexpr int64_t kTrimEvery = 24 * 3600;
  if (!next_trim_.compare_exchange_strong(due, now + kTrimEvery)) return;  // another does it
  const auto keep = static_cast<int64_t>(std::min<uint64_t>(cfg_.audit.keep_days, 1000000));
  models::Result<size_t> n = store_.TrimEvents((now - keep * 86400) * 1000);
  if (!n) {
    base::Log("audit trail: cannot remove old events: " + n.error().message);
  } else if (*n > 0) {
    base::Log("audit trail: " + std::to_string(*n) + " events older than " + std::to_string(keep) +
              " days removed");
  }
}

std::optional<auth::Caller> API::RequireCaller(http::Response& w, const http::Request& r) {
  // A disabled account's sessions end before its next request is judged.
  if (models::Status s = SyncAccounts(); !s) {
    http::WriteError(w, s.error());
    return std::nullopt;
  }
  models::Result<std::optional<auth::Caller>> c = authn_.Resolve(ExtractToken(r));
  if (!c) {
    http::WriteError(w, c.error());  // the sessions could not be read: the server's failure
    return std::nullopt;
  }
  if (!*c) http::WriteError(w, models::Error::Unauthenticated("Unauthorized"));
  return std::move(*c);
}

std::optional<models::AuthUser> API::RequireAuth(http::Response& w, const http::Request& r) {
  std::optional<auth::Caller> c = RequireCaller(w, r);
  if (!c) return std::nullopt;
  return std::move(c->user);
}

BodyPlan API::PlanBody(const http::Request& head) {
  BodyPlan plan;
  if (IsUploadPath(head.path) && IsMultipart(head.headers.Get("Content-Type"))) {
    // A multipart body never carries the token, so the caller is known from the header
    // and query alone; refusing here keeps anonymous clients from streaming gigabytes.
    http::Request probe = http::Request::Make(head.method, head.target);
    probe.headers = head.headers;
    models::Result<std::optional<auth::Caller>> caller = authn_.Resolve(ExtractToken(probe));
    if (!caller || !*caller) {
      plan.kind = BodyPlan::Kind::kRefuse;
      plan.refusal = caller ? models::Error::Unauthenticated("Unauthorized") : caller.error();
      return plan;
    }
    plan.kind = BodyPlan::Kind::kSpill;
    if (const uint64_t max = cfg_.uploads.max_file_size; max != 0) {
      // The file part is at most the cap; part headers and boundaries add a little. A body
      // declared larger is refused before a byte of it lands in the temporary directory.
      plan.limit = max + kMultipartOverhead;
      if (DeclaredLength(head) > plan.limit) {
        plan.kind = BodyPlan::Kind::kRefuse;
        plan.refusal = FileTooLarge(max);
      }
    }
    return plan;
  }
  plan.kind = BodyPlan::Kind::kMemory;
  plan.limit =
      head.path == kLoginPath || head.path == kPasswordPath ? kMaxLoginBody : http::kMaxMemoryBody;
  return plan;
}

bool API::PlanWaits(const http::Request& head) const { return IsUploadPath(head.path); }

bool API::ServeWaits(const http::Request& r) const {
  const std::string& path = r.path;
  // The balancers' probe must be answered even while every worker waits for the store.
  if (path == kReadyPath) return false;
  for (const Route& route : kRoutes) {
    if (route.path == path) return true;
  }
  if (IsUploadPath(path) || !path.starts_with(kScriptPrefix)) return true;
  // Every script answers from fixed tables, except "stud.php", which loads the dataset.
  return ScriptName(path) == "stud.php";
}

void API::FillRefusal(http::Response& w, const http::Request& /*head*/, const BodyPlan& plan) {
  if (plan.refusal) {
    http::WriteError(w, *plan.refusal);
  } else {
    http::WritePlainError(w, "Request Entity Too Large", plan.refuse_status.value_or(413));
  }
  w.close = true;
}

}  // namespace meritbook::httpapi
