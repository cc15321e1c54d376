// The status endpoints: index, health and storage setup.
#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "models/codec.h"

namespace meritbook::httpapi {

namespace {

constexpr char kService[] = "meritbook-demo";
constexpr char kSetupHint[] = "Запустите setup-storage.php?key=";

// KeyMatches compares the query's "key" with the configured key without letting the time
// taken tell how many leading bytes were right. No configured key: nothing matches.
bool KeyMatches(const http::Request& r, const std::string& configured) {
  if (configured.empty()) return false;
  const std::string given = http::Query(r, "key");
  if (given.size() != configured.size()) return false;
  return CRYPTO_memcmp(given.data(), configured.data(), given.size()) == 0;
}

void Forbidden(http::Response& w) { http::WritePlainError(w, "Forbidden\n", 403); }

json::Object StatusObject(const config::Config& cfg, bool ok) {
  return json::Object{{"organization", cfg.organization.name},
                      {"product", cfg.organization.product_title},
                      {"service", kService},
                      {"status", ok ? "ok" : "storage_error"}};
}

}  // namespace

void API::HandleIndex(http::Response& w, http::Request& /*r*/) {
  const models::StorageDiag diag = store_.Diag();
  http::WriteJson(w, 200, StatusObject(cfg_, diag.OK));
}

void API::HandleHealth(http::Response& w, http::Request& r) {
  if (!KeyMatches(r, cfg_.healthcheck_key)) return Forbidden(w);
  models::StorageDiag diag = store_.Diag();
  const bool ok = diag.OK;
  json::Object reply = StatusObject(cfg_, ok);
  // The hint repeats the key only to a caller who has just sent it.
  reply["setup_hint"] = ok ? json::Value() : json::Value(kSetupHint + cfg_.healthcheck_key);
  reply["storage"] = models::ToValue(std::move(diag));
  http::WriteJson(w, ok ? 200 : 500, json::Value(std::move(reply)));
}

void API::HandleSetupStorage(http::Response& w, http::Request& r) {
  if (!KeyMatches(r, cfg_.healthcheck_key)) return Forbidden(w);
  storage::InstallReport rep = store_.Install();
  const int status = rep.error ? 500 : 200;
  if (rep.steps.empty()) return http::WriteJson(w, status, json::Value());  // no directory even
  json::Array steps;
  for (std::string& s : rep.steps) steps.emplace_back(std::move(s));
  json::Object reply{{"ok", rep.ok}, {"steps", std::move(steps)}};
  if (rep.error) reply["error"] = std::move(rep.error->message);
  if (rep.storage) reply["storage"] = models::ToValue(std::move(*rep.storage));
  http::WriteJson(w, status, json::Value(std::move(reply)));
}

}  // namespace meritbook::httpapi
