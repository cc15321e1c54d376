// archive_bench: time and peak memory of the portfolio archive through its handler, for a
// user whose proof files add up to about 1 GiB, then for a user with the most documents one
// user may keep (5,000 small files). The reply's file is drained with sendfile to /dev/null,
// as the server streams it. The memory an archive costs must not grow with its size.
//
//   archive_bench [total_MiB [files]]   (default 1024 MiB in 256 files; files go under $TMPDIR)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "config/config.h"
#include "http/message.h"
#include "httpapi/api.h"

namespace {

using meritbook::bench::Die;
using meritbook::bench::DrainToDevNull;
using meritbook::bench::MiB;
using meritbook::bench::ResetPeak;
using meritbook::bench::StatusKiB;
using meritbook::http::Request;
using meritbook::http::Response;
using meritbook::httpapi::API;
namespace fs = std::filesystem;
namespace models = meritbook::models;

// Archives may rise the peak by this much at most: "tens of MiB" for a 1 GiB archive.
constexpr long kMaxRiseKiB = 64 * 1024;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// WriteProofs writes `count` files of `size` bytes named <vy_id>_<n>.pdf into `dir` and
// stores one live document of `vy_id` linking to each.
void WriteProofs(API& api, const fs::path& dir, const std::string& vy_id, uint64_t count,
                 uint64_t size) {
  fs::create_directories(dir);
  std::vector<char> chunk(std::min<uint64_t>(size, 1 << 20));
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> names;
  for (uint64_t n = 0; n < count; ++n) {
    names.push_back(vy_id + "_" + std::to_string(1700000000 + n) + ".pdf");
    const std::string path = (dir / names.back()).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die("open " + path);
    for (uint64_t left = size; left > 0;) {
      const size_t part = std::min<uint64_t>(left, chunk.size());
      if (::write(fd, chunk.data(), part) != static_cast<ssize_t>(part)) Die("write " + path);
      left -= part;
    }
    ::close(fd);
  }
  models::Status s = api.store().Update([&](models::DataStore& d) -> models::Status {
    models::DocList& docs = d.UserDocs.mut();
    for (const std::string& name : names) {
      docs.push_back(
          {d.NextDocID++, vy_id, "Достижение " + name, "Описание", "2025-01-01", 1, name, 0});
    }
    return models::Ok();
  });
  if (!s) {
    std::fprintf(stderr, "storing the documents failed: %s\n", s.error().message.c_str());
    std::exit(1);
  }
}

// Drain sends the reply's file to /dev/null the way the server sends it to a socket.
uint64_t Drain(const Response& w) { return DrainToDevNull(w.file->fd, w.file->size); }

// Measure fetches the archive of `vy_id` and prints its figures; gives the rise of the peak
// resident memory over the resident memory before it (KiB).
long Measure(API& api, const char* label, const std::string& vy_id, uint64_t proof_bytes) {
  const bool resettable = ResetPeak();
  const long base = resettable ? StatusKiB("VmRSS") : StatusKiB("VmHWM");
  Request r = Request::Make("GET", "/export2/portfolio-archive.php");
  r.headers.Add("Authorization", "Bearer " + api.signer().IssueToken(vy_id, "student"));
  auto t0 = std::chrono::steady_clock::now();
  Response w;
  api.ServeHttp(w, r);
  const double build_s = Seconds(t0);
  if (w.status != 200 || !w.file) {
    std::fprintf(stderr, "%s: archive failed: %d %s", label, w.status, w.body.c_str());
    std::exit(1);
  }
  t0 = std::chrono::steady_clock::now();
  const uint64_t sent = Drain(w);
  const double send_s = Seconds(t0);
  const long rise = StatusKiB("VmHWM") - base;
  std::printf(
      "%-22s proofs %8.1f MiB  archive %8.1f MiB  written %6.2f s (%7.1f MiB/s)  sent "
      "%5.2f s  peak rise %6.1f MiB%s\n",
      label, proof_bytes / 1048576.0, sent / 1048576.0, build_s, proof_bytes / 1048576.0 / build_s,
      send_s, MiB(rise), resettable ? "" : " (peak not resettable: against the whole run)");
  return rise;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t files =
      std::max<uint64_t>(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256, 1);
  const uint64_t file_size = (total_mib << 20) / files;

  std::string tmpl = (fs::temp_directory_path() / "archive-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const fs::path dir = tmpl;
  const meritbook::config::Config cfg = meritbook::bench::LoopbackConfig(dir);
  API api(cfg);
  if (!api.store().Load()) {
    std::fprintf(stderr, "store load failed\n");
    return 1;
  }
  const fs::path docs = dir / "uploads" / "portfolio_docs";

  std::printf("baseline RSS           %8.1f MiB\n", MiB(StatusKiB("VmRSS")));
  WriteProofs(api, docs, "900001", files, file_size);
  const long large = Measure(api, "1 GiB in large files", "900001", files * file_size);

  constexpr uint64_t kManyFiles = 5000;  // the default cap of live documents per user
  constexpr uint64_t kSmallFile = 16 << 10;
  WriteProofs(api, docs, "900003", kManyFiles, kSmallFile);
  const long many = Measure(api, "5,000 small files", "900003", kManyFiles * kSmallFile);

  const long worst = std::max(large, many);
  std::printf("largest rise           %8.1f MiB (target: at most %ld MiB) %s\n", MiB(worst),
              kMaxRiseKiB / 1024, worst <= kMaxRiseKiB ? "OK" : "OVER");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return worst <= kMaxRiseKiB ? 0 : 2;
}
