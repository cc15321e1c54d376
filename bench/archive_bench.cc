// archive_bench: time and memory of the portfolio archive through its handler, for a user
// whose proof files add up to about 200 MiB, then for a user with the most documents one user
// may keep (5,000 small files). The reply's body is pulled 64 KiB at a time into /dev/null,
// as the server sends it. The memory an archive costs must not grow with its size: the rise
// of the peak resident memory, and the most heap the archive held at any point of it.
//
//   archive_bench [total_MiB [files]]   (default 200 MiB in 64 files; files go under $TMPDIR)
#include <fcntl.h>
#include <malloc.h>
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
using meritbook::bench::MiB;
using meritbook::bench::ResetPeak;
using meritbook::bench::StatusKiB;
using meritbook::http::Request;
using meritbook::http::Response;
using meritbook::httpapi::API;
namespace fs = std::filesystem;
namespace models = meritbook::models;

// An archive may rise the peak by this much at most, whatever its size: a few MiB. What it
// holds grows with its documents (its page and view are made before it is sent), not with
// its files.
constexpr long kMaxRiseKiB = 8 * 1024;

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

size_t HeapInUse() { return mallinfo2().uordblks; }

// Drained: what pulling a reply's body to its end took.
struct Drained {
  uint64_t bytes = 0;
  size_t most_heap = 0;  // the most heap in use seen while the body was pulled
};

// Drain pulls the reply's body into /dev/null the way the server sends it to a socket.
Drained Drain(const Response& w) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) Die("open /dev/null");
  std::vector<char> piece(64 << 10);
  Drained d;
  uint64_t pieces = 0;
  for (;;) {
    models::Result<size_t> n = w.stream->Read(piece.data(), piece.size());
    if (!n) {
      std::fprintf(stderr, "archive broke off: %s\n", n.error().message.c_str());
      std::exit(1);
    }
    if (*n == 0) break;
    if (::write(null, piece.data(), *n) != static_cast<ssize_t>(*n)) Die("write /dev/null");
    d.bytes += *n;
    // mallinfo2 walks the whole heap: looked at once in 64 pieces, it costs little time.
    if (++pieces % 64 == 1) d.most_heap = std::max(d.most_heap, HeapInUse());
  }
  ::close(null);
  return d;
}

// Measure fetches the archive of `vy_id` and prints its figures; gives the rise of the peak
// resident memory over the resident memory before it (KiB).
long Measure(API& api, const char* label, const std::string& vy_id, uint64_t proof_bytes) {
  const bool resettable = ResetPeak();
  const long base = resettable ? StatusKiB("VmRSS") : StatusKiB("VmHWM");
  const size_t heap_before = HeapInUse();
  Request r = Request::Make("GET", "/export2/portfolio-archive.php");
  r.headers.Add("Authorization", "Bearer " + api.signer().IssueToken(vy_id, "student"));
  auto t0 = std::chrono::steady_clock::now();
  Response w;
  api.ServeHttp(w, r);
  const double plan_s = Seconds(t0);
  if (w.status != 200 || !w.stream) {
    std::fprintf(stderr, "%s: archive failed: %d %s", label, w.status, w.body.c_str());
    std::exit(1);
  }
  const size_t heap_planned = HeapInUse();
  t0 = std::chrono::steady_clock::now();
  const Drained d = Drain(w);
  const double send_s = Seconds(t0);
  const long rise = StatusKiB("VmHWM") - base;
  const auto kib = [heap_before](size_t heap) {
    return heap > heap_before ? static_cast<double>(heap - heap_before) / 1024 : 0.0;
  };
  std::printf(
      "%-22s proofs %8.1f MiB  archive %8.1f MiB  planned %5.2f s  streamed %6.2f s (%7.1f "
      "MiB/s)  heap planned %7.1f KiB, most %7.1f KiB  peak rise %6.1f MiB%s\n",
      label, proof_bytes / 1048576.0, d.bytes / 1048576.0, plan_s, send_s,
      d.bytes / 1048576.0 / send_s, kib(heap_planned), kib(d.most_heap), MiB(rise),
      resettable ? "" : " (peak not resettable: against the whole run)");
  return rise;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const uint64_t files = std::max<uint64_t>(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64, 1);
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
  const long large = Measure(api, "large files", "900001", files * file_size);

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
