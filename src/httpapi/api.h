// api.h: the API, the HTTP handler behind the cross-origin layer. It owns the one store,
// keeps the configuration and the three directories, and maps each request to a handler by
// its exact percent-decoded path. The route table in api.cc is where the paths of the old
// scripts ("/export2/login.php", ...) live.
//
//   httpapi::API api(cfg);
//   http::Response w;
//   api.ServeHttp(w, req);
//
// Thread-safety: ServeHttp runs on many threads at once; the API keeps no per-request state
// beyond the count of archives being made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/directory.h"
#include "auth/local_accounts.h"
#include "auth/login_throttle.h"
#include "auth/sessions.h"
#include "auth/token.h"
#include "config/config.h"
#include "http/message.h"
#include "httpapi/portfolio_archive.h"
#include "httpapi/portfolio_view.h"
#include "models/json.h"
#include "models/records.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/store.h"

namespace meritbook::httpapi {

namespace json = models::json;

// Paths: the configured directories, exactly as written in the configuration.
struct Paths {
  std::string data_dir;
  std::string upload_dir;
  std::string static_dir;
};

// BodyPlan tells the server how to read a request's body once its header has arrived.
struct BodyPlan {
  enum class Kind { kMemory, kSpill, kRefuse };
  Kind kind = Kind::kMemory;
  // Largest body accepted (larger ones get 413); for kSpill 0 means no limit.
  uint64_t limit = 0;
  // kRefuse: the reply to send without reading the body (the connection then closes): the
  // plain reply of this status, or the JSON error `refusal` when that is set.
  std::optional<int> refuse_status;
  std::optional<models::Error> refusal;
};

// Readiness is what the health check and the balancers' probe "/ready" say of the instance
// beside its storage: it is starting until its dataset has been loaded, ready while it
// serves, and draining from a stop signal until it closes.
enum class Readiness { kStarting, kReady, kDraining };
// kArchivesAtOnce: portfolio archives made at once by one process. Each reads proof files
// for as long as its client takes; a few keep the disk and the workers for everybody else.
inline constexpr int kArchivesAtOnce = 4;

// FileTooLarge is the error of an upload beyond the size cap `max` (bytes).
models::Error FileTooLarge(uint64_t max);

// RouteSlot numbers the route a request's path takes, so that requests are counted by route
// with a bounded set of labels: one slot per path of the route table, one per upload path,
// one for the whole "/portfolio/" family and one for every other path (an empty path, of a
// request that could not be read, too). RouteLabel names a slot: the route's path, or
// "other". Slots run from 0 below RouteSlotCount(), which is at most
// base::Metrics::kRouteSlots.
size_t RouteSlot(std::string_view path);
std::string_view RouteLabel(size_t slot);
size_t RouteSlotCount();

// LogSignInEvent logs one sign-in event ("signed in", "sign-in refused", "signed out") with
// the login name, quoted and escaped, and the client's address; never a password or token.
void LogSignInEvent(std::string_view event, std::string_view login, std::string_view client);

class API {
 public:
  // The API takes the config by reference; it must outlive the API.
  explicit API(const config::Config& cfg);

  // ServeHttp routes the request by its exact path and runs the handler, then compresses the
  // reply as the request's Accept-Encoding allows (http::CompressReply).
  void ServeHttp(http::Response& w, http::Request& r);

  // PlanBody decides, from the request's header alone, how its body is read: the two upload
  // paths take a multipart body into a temporary file, but only from a caller authenticated
  // by the headers or the query, and only up to the upload size cap; the login's body is
  // held in memory up to 8 KiB, every other body up to http::kMaxMemoryBody.
  BodyPlan PlanBody(const http::Request& head);
  // PlanWaits tells whether PlanBody may wait for the store (it looks a session up for an
  // upload path). The server runs the other plans on its network threads.
  bool PlanWaits(const http::Request& head) const;

  // ServeWaits tells whether the handler of `r` may wait for the store or the disk. Only the
  // fixed reference scripts never do: the server runs them on its network threads, saving
  // the hand-off to and from its worker pool, and every other request on that pool.
  bool ServeWaits(const http::Request& r) const;

  // FillRefusal writes the reply for a kRefuse plan.
  void FillRefusal(http::Response& w, const http::Request& head, const BodyPlan& plan);

  // readiness is kReady unless the server running the API sets it otherwise.
  Readiness readiness() const { return readiness_.load(std::memory_order_acquire); }
  void SetReadiness(Readiness r) { readiness_.store(r, std::memory_order_release); }
  // CompareAndSetReadiness sets `to` only while the readiness is `from` (which it updates
  // otherwise), so that a warm-up finishing late never undoes a drain.
  bool CompareAndSetReadiness(Readiness& from, Readiness to) {
    return readiness_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  }

  // Warm loads the dataset, so that the first request finds it in memory. Errors: those of
  // the store's Load (kUnavailable while the database cannot be reached).
  models::Status Warm();

  // The store every handler works on, the key signed tokens are checked with, and the
  // sessions (a test sets their clock there).
  storage::Store& store() { return store_; }
  const auth::TokenSigner& signer() const { return signer_; }
  auth::Authenticator& authenticator() { return authn_; }
  // The local accounts and the hasher of their passwords.
  storage::AccountStore& accounts() { return *accounts_; }
  auth::PasswordHasher& hasher() { return hasher_; }

  // SyncAccounts brings the dataset in line with local accounts that another process (the
  // command line) changed on the file store: creates the missing user records and ends
  // the sessions of disabled accounts. It looks at accounts.json's identity alone unless
  // that changed, and does nothing on PostgreSQL, where the command line does this itself.
  // Runs at start-up (Warm), before each login and before each authenticated request.
  // Errors: the accounts or the store cannot be read or written.
  models::Status SyncAccounts();

  // RequireAuth yields the caller, or writes the reply and gives none: 401
  // {"error":"Unauthorized"} for a missing, unknown or ended token, 500 with the store's
  // error when the stored sessions cannot be read.
  std::optional<models::AuthUser> RequireAuth(http::Response& w, const http::Request& r);
  // RequireCaller is RequireAuth, also telling which stored session the token is.
  std::optional<auth::Caller> RequireCaller(http::Response& w, const http::Request& r);

  // Handlers, one file per endpoint group (handlers_*.cc); the route table in api.cc names
  // the path each one answers.
  void HandleIndex(http::Response& w, http::Request& r);
  void HandleHealth(http::Response& w, http::Request& r);
  void HandleReady(http::Response& w, http::Request& r);
  void HandleSetupStorage(http::Response& w, http::Request& r);
  void HandleMetrics(http::Response& w, http::Request& r);
  void HandleLogin(http::Response& w, http::Request& r);
  void HandleLogout(http::Response& w, http::Request& r);
  void HandleChangePassword(http::Response& w, http::Request& r);
  void HandleSessions(http::Response& w, http::Request& r);
  void HandlePortfolioView(http::Response& w, http::Request& r);
  void HandleOpenSharedPortfolio(http::Response& w, http::Request& r);
  void HandlePortfolioArchive(http::Response& w, http::Request& r);
  void HandlePortfolioSettings(http::Response& w, http::Request& r);
  void HandleDownloadDocument(http::Response& w, http::Request& r);
  void HandleChangeDocument(http::Response& w, http::Request& r);
  void HandleUpload(http::Response& w, http::Request& r, const std::string& subdir);
  void HandleAchievementTypes(http::Response& w, http::Request& r);
  void HandleFaqs(http::Response& w, http::Request& r);
  void HandleRatingList(http::Response& w, http::Request& r);
  void HandleFacultyStats(http::Response& w, http::Request& r);
  void HandleGroupStats(http::Response& w, http::Request& r);
  void HandleEvents(http::Response& w, http::Request& r);
  void HandleHistory(http::Response& w, http::Request& r);
  void HandleReferenceScript(http::Response& w, http::Request& r, const std::string& name);

 private:
  // ViewablePortfolio gives the user id whose portfolio request `r` may see, or none after it
  // has written the error reply. A share code in "key" decides alone (404 "Код не найден"
  // for one that opens nothing, 403 when "pid" names another user); otherwise the caller's
  // token (RequireAuth) opens "pid", by default the caller's own, when MaySeePortfolio
  // allows (403 "Portfolio is not published"). A dataset that cannot be loaded gives 500.
  // `caller`, when given, receives the caller the token names (none on the share-code path).
  std::optional<std::string> ViewablePortfolio(http::Response& w, http::Request& r,
                                               std::optional<models::AuthUser>* caller = nullptr);

  // CompleteSignIn is the common end of every successful sign-in of `login` as `user`: a new
  // session, the user record created or refreshed in one update (the fields whose JSON keys
  // are in `source_keys` come from `user`; the others keep their stored values, and a new
  // record starts with no points and unpublished), the log line, and the reply
  // {"jwt","message","user"} built from the stored record.
  void CompleteSignIn(http::Response& w, const http::Request& r, const std::string& login,
                      const std::string& client, const models::User& user,
                      const std::set<std::string_view>& source_keys);

  // UploadClaims: the uploads being written now, by target path, with the size each claims.
  // A user's quota is checked and the space claimed in one step under `mu`, so parallel
  // uploads cannot pass the check together; a claim ends when its upload does.
  struct UploadClaims {
    std::mutex mu;
    std::map<std::string, uint64_t> bytes_by_target;
  };

  // TrimEventsIfDue removes the audit trail's events older than audit.keep_days, first an
  // hour after the start (so that a short run, or a probe, writes nothing) and then once a
  // day; the request that finds it due pays for it.
  void TrimEventsIfDue();
  std::atomic<int64_t> next_trim_{std::time(nullptr) + 3600};
  const config::Config& cfg_;
  // The PostgreSQL database, shared by the store and the accounts; null on the file store.
  std::shared_ptr<storage::Database> db_;
  storage::Store store_;
  std::unique_ptr<storage::AccountStore> accounts_;
  auth::PasswordHasher hasher_;
  // SyncAccounts runs one at a time; sync_pending_ says a change of the accounts has been
  // seen and not yet applied (or applying it failed), so that requests wait for it.
  std::mutex sync_mu_;
  std::atomic<bool> sync_pending_{false};
  const Paths paths_;
  const auth::TokenSigner signer_;
  // Wrong passwords by client address and login name; this instance's alone.
  auth::LoginThrottle login_throttle_;
  std::atomic<Readiness> readiness_{Readiness::kReady};
  PortfolioViewCache portfolio_views_;
  UploadClaims upload_claims_;
  // Archives being made at once; beyond them a request is answered 503.
  ArchiveSlots archive_slots_{kArchivesAtOnce};
  auth::Authenticator authn_;
  // Sign-in against the directory; none unless auth.ldap.url is set.
  std::unique_ptr<auth::Directory> directory_;
};

}  // namespace meritbook::httpapi
