// The status endpoints: index, health, storage setup and the metrics page.
#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "base/log.h"
#include "base/metrics.h"
#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/request_token.h"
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

// MetricsPage renders the process's metrics in the Prometheus text format. Requests are
// listed by route and status, only those that occurred.
std::string MetricsPage() {
  const base::Metrics& m = base::ProcessMetrics();
  std::string page;
  page.reserve(4096);
  constexpr char kRequests[] = "meritbook_requests_total";
  base::AppendFamily(page, kRequests, "counter",
                     "Requests answered, by route (the route table's path, \"other\" for "
                     "unknown paths) and status.");
  for (size_t slot = 0; slot < RouteSlotCount(); ++slot) {
    for (int status = base::StatusCounters::kFirst; status <= base::StatusCounters::kLast;
         ++status) {
      const uint64_t n = m.requests[slot].Value(status);
      if (n == 0) continue;
      const std::string code = std::to_string(status);
      base::AppendSample(page, kRequests, {{"route", RouteLabel(slot)}, {"status", code}}, n);
    }
  }
  base::AppendHistogram(page, "meritbook_request_duration_seconds",
                        "Time from a request's first byte to its reply's last.", m.request_seconds);
  base::AppendFamily(page, "meritbook_open_connections", "gauge", "Connections open now.");
  base::AppendSample(page, "meritbook_open_connections", {}, m.open_connections.Value());
  base::AppendFamily(page, "meritbook_saves_total", "counter",
                     "Saves of the data file that succeeded; one save may carry several "
                     "changes.");
  base::AppendSample(page, "meritbook_saves_total", {}, m.saves.Value());
  base::AppendFamily(page, "meritbook_save_errors_total", "counter",
                     "Saves of the data file that failed.");
  base::AppendSample(page, "meritbook_save_errors_total", {}, m.save_errors.Value());
  base::AppendHistogram(page, "meritbook_save_duration_seconds",
                        "Time a successful save took, fsyncs included.", m.save_seconds);
  base::AppendFamily(page, "meritbook_dataset_users", "gauge", "Users in the dataset.");
  base::AppendSample(page, "meritbook_dataset_users", {}, m.dataset_users.Value());
  base::AppendFamily(page, "meritbook_dataset_documents", "gauge",
                     "Achievement documents in the dataset, deleted ones included.");
  base::AppendSample(page, "meritbook_dataset_documents", {}, m.dataset_documents.Value());
  base::AppendFamily(page, "meritbook_data_file_bytes", "gauge",
                     "Size of the data file as last written or read; 0 before the first use.");
  base::AppendSample(page, "meritbook_data_file_bytes", {}, m.data_file_bytes.Value());
  // Only a store on a database commits there.
  if (const uint64_t commits = m.database_commits.Value(); commits > 0) {
    constexpr char kCommits[] = "meritbook_database_commits_total";
    base::AppendFamily(page, kCommits, "counter",
                       "Changes committed to the database; behind=\"true\": those that found "
                       "other instances' commits ahead and caught up with them first.");
    const uint64_t behind = m.database_commits_behind.Value();
    base::AppendSample(page, kCommits, {{"behind", "false"}}, commits - behind);
    base::AppendSample(page, kCommits, {{"behind", "true"}}, behind);
    constexpr char kSteps[] = "meritbook_database_commit_seconds_total";
    base::AppendFamily(page, kSteps, "counter",
                       "Time the committed changes spent in each step: lock (waiting for the "
                       "writers' turn), catch_up (reading other instances' changes), build "
                       "(making the change on them), write, commit (the database's sync "
                       "included).");
    for (size_t i = 0; i < base::kCommitStepNames.size(); ++i) {
      base::AppendSample(page, kSteps, {{"step", base::kCommitStepNames[i]}},
                         static_cast<double>(m.database_commit_ns[i].Value()) / 1e9);
    }
  }
  return page;
}

// ReadinessName: the word the health check and "/ready" use for `r`.
std::string_view ReadinessName(Readiness r) {
  switch (r) {
    case Readiness::kStarting:
      return "starting";
    case Readiness::kDraining:
      return "draining";
    case Readiness::kReady:
      break;
  }
  return "ready";
}

}  // namespace

void API::HandleIndex(http::Response& w, http::Request& /*r*/) {
  const models::StorageDiag diag = store_.Diag();
  http::WriteJson(w, 200, StatusObject(cfg_, diag.OK));
}

models::Status API::Warm() {
  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return models::Fail(snap.error());
  // What the command line changed while no server ran is applied before the first request.
  return SyncAccounts();
}

void API::HandleHealth(http::Response& w, http::Request& r) {
  if (!KeyMatches(r, cfg_.healthcheck_key)) return Forbidden(w);
  // A balancer sends nothing here before the dataset is in memory, nor once a stop signal
  // has come, while the instance still answers what reaches it.
  if (const Readiness state = readiness(); state != Readiness::kReady) {
    return http::WriteJson(w, 503, json::Object{{"status", std::string(ReadinessName(state))}});
  }
  models::StorageDiag diag = store_.Diag();
  const bool ok = diag.OK;
  json::Object reply = StatusObject(cfg_, ok);
  // The hint repeats the key only to a caller who has just sent it.
  reply["setup_hint"] = ok ? json::Value() : json::Value(kSetupHint + cfg_.healthcheck_key);
  reply["storage"] = models::ToValue(std::move(diag));
  http::WriteJson(w, ok ? 200 : 500, json::Value(std::move(reply)));
}

void API::HandleReady(http::Response& w, http::Request& /*r*/) {
  const Readiness state = readiness();
  w.status = state == Readiness::kReady ? 200 : 503;
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("Cache-Control", "no-store");
  w.body = std::string(ReadinessName(state)) + "\n";
}

void API::HandleSetupStorage(http::Response& w, http::Request& r) {
  if (!KeyMatches(r, cfg_.healthcheck_key)) return Forbidden(w);
  storage::InstallReport rep = store_.Install();
  if (!rep.error) {
    // The caller holds the health-check key, not an account: the server stands for them.
    models::AuditLog audit({.id = "-", .login = "meritbook", .client = ClientOf(r)});
    audit.Add("storage.setup", "storage", "dataset", "");
    if (models::Status s = store_.Record(audit); !s) {
      base::Log("setup: cannot record the setup: " + s.error().message);
    }
  }
  const int status = rep.error ? http::StatusOf(rep.error->code) : 200;
  if (rep.steps.empty()) return http::WriteJson(w, status, json::Value());  // no directory even
  json::Array steps;
  for (std::string& s : rep.steps) steps.emplace_back(std::move(s));
  json::Object reply{{"ok", rep.ok}, {"steps", std::move(steps)}};
  if (rep.error) reply["error"] = std::move(rep.error->message);
  if (rep.storage) reply["storage"] = models::ToValue(std::move(*rep.storage));
  http::WriteJson(w, status, json::Value(std::move(reply)));
}

void API::HandleMetrics(http::Response& w, http::Request& r) {
  // Turned off, the path is as unknown as any other.
  if (!cfg_.server.metrics) return http::WriteError(w, models::Error::NotFound("not found"));
  if (!KeyMatches(r, cfg_.healthcheck_key)) return Forbidden(w);
  w.status = 200;
  w.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.body = MetricsPage();
}

}  // namespace meritbook::httpapi
