// The status endpoints: index, health and storage setup.
#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "httpapi/api.h"
#include "httpapi/reply.h"
#include "models/codec.h"

namespace meritbook::httpapi {

namespace {

constexpr char kService[] = "meritbook-demo";
constexpr char kSetupHint[] = "Запустите setup-storage.php?key=";

// KeyMatches compares the query's "key" with the configured key without letting the time
// taken tell how many leading bytes were right. No configured key: nothing matches.
bool KeyMatches(const Request& r, const std::string& configured) {
  if (configured.empty()) return false;
  const std::string given = Query(r, "key");
  if (given.size() != configured.size()) return false;
  return CRYPTO_memcmp(given.data(), configured.data(), given.size()) == 0;
}

void Forbidden(Response& w) { PlainError(w, "Forbidden\n", 403); }

json::Object StatusObject(const config::Config& cfg, bool ok) {
  return json::Object{{"organization", cfg.Org.Name},
                      {"product", cfg.Org.Product},
                      {"service", kService},
                      {"status", ok ? "ok" : "storage_error"}};
}

}  // namespace

void API::handleIndex(Response& w, Request& /*r*/) {
  const models::StorageDiag diag = Store.Diag();
  WriteJSON(w, 200, StatusObject(Cfg, diag.OK));
}

void API::handleHealth(Response& w, Request& r) {
  if (!KeyMatches(r, Cfg.HealthCheckKey)) return Forbidden(w);
  models::StorageDiag diag = Store.Diag();
  const bool ok = diag.OK;
  json::Object reply = StatusObject(Cfg, ok);
  // The hint repeats the key only to a caller who has just sent it.
  reply["setup_hint"] = ok ? json::Value() : json::Value(kSetupHint + Cfg.HealthCheckKey);
  reply["storage"] = models::ToValue(std::move(diag));
  WriteJSON(w, ok ? 200 : 500, json::Value(std::move(reply)));
}

void API::handleSetupStorage(Response& w, Request& r) {
  if (!KeyMatches(r, Cfg.HealthCheckKey)) return Forbidden(w);
  storage::InstallReport rep = Store.Install();
  const int status = rep.error ? 500 : 200;
  if (rep.steps.empty()) return WriteJSON(w, status, json::Value());  // no directory even
  json::Array steps;
  for (std::string& s : rep.steps) steps.emplace_back(std::move(s));
  json::Object reply{{"ok", rep.ok}, {"steps", std::move(steps)}};
  if (rep.error) reply["error"] = std::move(rep.error->message);
  if (rep.storage) reply["storage"] = models::ToValue(std::move(*rep.storage));
  WriteJSON(w, status, json::Value(std::move(reply)));
}

}  // namespace meritbook::httpapi
