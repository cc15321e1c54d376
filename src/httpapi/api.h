// api.h: the API, the HTTP handler behind the cross-origin layer. It owns the one Store,
// keeps the Config and the three directories, and maps each request to a handler by its
// exact percent-decoded path.
//
//   httpapi::API api(cfg);
//   httpapi::Response w;
//   api.ServeHTTP(w, req);
//
// Thread-safety: ServeHTTP runs on many threads at once; the API keeps no per-request state.
#pragma once

#include <optional>
#include <string>

#include "auth/token.h"
#include "config/config.h"
#include "httpapi/message.h"
#include "models/records.h"
#include "storage/store.h"

namespace meritbook::httpapi {

// Paths: the configured directories, exactly as written in the configuration.
struct Paths {
  std::string DataDir;
  std::string UploadDir;
  std::string StaticDir;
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

// FileTooLarge is the error of an upload beyond the size cap `max` (bytes).
models::Error FileTooLarge(uint64_t max);

class API {
 public:
  // The API takes the config by reference; it must outlive the API.
  explicit API(const config::Config& cfg);

  // ServeHTTP routes the request by its exact path and runs the handler.
  void ServeHTTP(Response& w, Request& r);

  // PlanBody decides, from the request's header alone, how its body is read: the two upload
  // paths take a multipart body into a temporary file, but only from a caller authenticated
  // by the headers or the query, and only up to the upload size cap; the login's body is
  // held in memory up to 8 KiB, every other body up to kMaxMemoryBody.
  BodyPlan PlanBody(const Request& head);
  // PlanWaits tells whether PlanBody may wait for the store (it looks a session up for an
  // upload path). The server runs the other plans on its network threads.
  bool PlanWaits(const Request& head) const;

  // ServeWaits tells whether the handler of `r` may wait for the store or the disk. Only the
  // fixed reference scripts never do: the server runs them on its network threads, saving
  // the hand-off to and from its worker pool, and every other request on that pool.
  bool ServeWaits(const Request& r) const;

  // FillRefusal writes the reply for a kRefuse plan.
  void FillRefusal(Response& w, const Request& head, const BodyPlan& plan);

  const config::Config& Cfg;
  storage::Store Store;
  const Paths paths;
  const auth::TokenSigner signer;

  // requireAuth yields the caller, or writes 401 {"error":"Unauthorized"} and gives none.
  std::optional<models::AuthUser> requireAuth(Response& w, const Request& r);

  // Handlers, one file per endpoint group (handlers_*.cc).
  void handleIndex(Response& w, Request& r);
  void handleHealth(Response& w, Request& r);
  void handleSetupStorage(Response& w, Request& r);
  void handleLogin(Response& w, Request& r);
  void handlePortfolio(Response& w, Request& r);
  void handleGo(Response& w, Request& r);
  void handleSetPortfolio(Response& w, Request& r);
  void handleGetDocument(Response& w, Request& r);
  void handleSetDoc(Response& w, Request& r);
  void handleUpload(Response& w, Request& r, const std::string& subdir);
  void handleAchTypes(Response& w, Request& r);
  void handleFaqs(Response& w, Request& r);
  void handleGetStudents(Response& w, Request& r);
  void handleStatsFaculty(Response& w, Request& r);
  void handleStatsGroup(Response& w, Request& r);
  void handlePortfolioScript(Response& w, Request& r, const std::string& name);
};

}  // namespace meritbook::httpapi
