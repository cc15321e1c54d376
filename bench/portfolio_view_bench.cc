// portfolio_view_bench: peak memory of concurrent views of one large portfolio through the
// handler. The portfolio is one student's at the caps: `documents` live documents, each with a
// name of 1,000 and a description of 20,000 characters, stored directly (as data from before
// the per-user text cap). `parallel` views run at once and keep their replies until all are
// done, as replies in flight on slow connections do; then the same with gzip. A view must cost
// a small multiple of its reply, not one rendering per request.
//
//   portfolio_view_bench [documents [parallel]]   (default 1500 documents, 6 views)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "config/config.h"
#include "http/message.h"
#include "httpapi/api.h"
#include "portfolio/points.h"

namespace {

using meritbook::bench::Die;
using meritbook::bench::MiB;
using meritbook::bench::ResetPeak;
using meritbook::bench::StatusKiB;
using meritbook::http::Request;
using meritbook::http::Response;
using meritbook::httpapi::API;
namespace fs = std::filesystem;
namespace models = meritbook::models;

constexpr char kStudent[] = "900001";
// The views together may rise the peak by at most this many replies' worth.
constexpr double kMaxRepliesPerRound = 4.0;

// FillPortfolio gives `kStudent` `count` live documents with texts at the per-field caps.
void FillPortfolio(API& api, uint64_t count) {
  // Letters and blanks from a fixed pseudo-random sequence, different in every document: text
  // that gzip shrinks as it shrinks prose, not to nothing.
  uint32_t x = 12345;
  auto text = [&x](size_t size) {
    std::string out;
    while (out.size() < size) {
      x = x * 1103515245u + 12345u;
      const uint32_t pick = (x >> 16) % 27;
      out.push_back(pick == 26 ? ' ' : static_cast<char>('a' + pick));
    }
    return out;
  };
  models::Status s = api.store().Update([&](models::DataStore& d) -> models::Status {
    models::DocList& docs = d.UserDocs.mut();
    for (uint64_t n = 0; n < count; ++n) {
      docs.push_back({d.NextDocID++, kStudent, text(1000), text(20000), "2025-01-01", 1, "", 0});
    }
    meritbook::portfolio::RecomputePoints(d, kStudent);  // so that no view has points to store
    return models::Ok();
  });
  if (!s) {
    std::fprintf(stderr, "storing the documents failed: %s\n", s.error().message.c_str());
    std::exit(1);
  }
}

// Round runs `parallel` views at once and prints their figures; gives the rise of the peak
// resident memory over the resident memory before them (KiB) and the reply's size (bytes).
std::pair<long, uint64_t> Round(API& api, const char* label, uint64_t parallel, bool gzip) {
  const bool resettable = ResetPeak();
  const long base = resettable ? StatusKiB("VmRSS") : StatusKiB("VmHWM");
  const std::string token = api.signer().IssueToken(kStudent, "student");
  std::vector<Response> replies(parallel);
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (Response& w : replies) {
    threads.emplace_back([&api, &w, &token, gzip] {
      Request r = Request::Make("GET", "/export2/portfolio.php");
      r.headers.Add("Authorization", "Bearer " + token);
      if (gzip) r.headers.Add("Accept-Encoding", "gzip");
      api.ServeHttp(w, r);
    });
  }
  for (std::thread& t : threads) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rise = StatusKiB("VmHWM") - base;
  uint64_t size = 0;
  for (const Response& w : replies) {
    if (w.status != 200) {
      std::fprintf(stderr, "%s: view failed: %d %s", label, w.status, w.body.c_str());
      std::exit(1);
    }
    size = w.shared_body ? w.shared_body->size() : w.body.size();
  }
  std::printf(
      "%-18s %3llu views  reply %7.1f MiB  %6.2f s  peak rise %7.1f MiB  (%6.1f MiB a "
      "view)%s\n",
      label, static_cast<unsigned long long>(parallel), size / 1048576.0, took, MiB(rise),
      MiB(rise) / parallel, resettable ? "" : " (peak not resettable: against the whole run)");
  return {rise, size};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t documents = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1500;
  const uint64_t parallel =
      std::max<uint64_t>(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 6, 1);

  std::string tmpl = (fs::temp_directory_path() / "portfolio-view-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const fs::path dir = tmpl;
  const meritbook::config::Config cfg = meritbook::bench::LoopbackConfig(dir);
  API api(cfg);
  if (!api.store().Load()) {
    std::fprintf(stderr, "store load failed\n");
    return 1;
  }
  FillPortfolio(api, documents);
  std::error_code ec;
  std::printf("%llu documents; data.json %.1f MiB; RSS %.1f MiB\n",
              static_cast<unsigned long long>(documents),
              fs::file_size(dir / "data" / "data.json", ec) / 1048576.0, MiB(StatusKiB("VmRSS")));

  auto [plain, size] = Round(api, "first views", parallel, false);
  Round(api, "views again", parallel, false);
  auto [gzipped, gzip_size] = Round(api, "views with gzip", parallel, true);
  std::printf("RSS after             %7.1f MiB\n", MiB(StatusKiB("VmRSS")));

  const long worst = std::max(plain, gzipped);
  const bool ok = worst * 1024.0 <= kMaxRepliesPerRound * static_cast<double>(size);
  std::printf(
      "largest rise          %7.1f MiB for %llu views of a %.1f MiB reply (target: at most "
      "%.0f replies) %s\n",
      MiB(worst), static_cast<unsigned long long>(parallel), size / 1048576.0, kMaxRepliesPerRound,
      ok ? "OK" : "OVER");
  fs::remove_all(dir, ec);
  return ok ? 0 : 2;
}
