// server_bench: the HTTP server over loopback, in one process with its clients.
//
//   server_bench [connections] [seconds] [transfer_MiB]   (defaults 32, 3, 256)
//
// Prints: small requests per second on keep-alive connections (a not-found reply, which
// touches no data, and the signed-in portfolio view, which reads the store), their latency
// percentiles, then the time of one large upload (spilled to $TMPDIR) and of its download
// (streamed from disk), and the process's peak resident memory after each step.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "config/config.h"
#include "server/server.h"
#include "support/loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using meritbook::bench::Connect;
using meritbook::test_support::ReadReply;
using meritbook::test_support::SendAll;

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is a high-water mark for the
// whole process, client threads included, and never falls: a later step shows up only if it
// exceeds the peak of those before it.
long PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Finds a string value by plain text search for "key":" with no space after the colon, and returns
// an empty string when that pattern is absent. The value ends at the next quote and escapes are
// not decoded.
std::string Field(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  // Skips the key plus its four punctuation characters, two quotes around it, the colon and the
  // opening quote: for "filename" that is 8 + 4 = 12.
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// Runs a closed loop: each of conns threads keeps one connection open and sends its next request
// only after the previous reply, so at most conns requests are in flight.
void SmallRequests(uint16_t port, const char* label, const std::string& request, int conns,
                   int seconds) {
  std::atomic<bool> stop{false};
  // Sized before any thread starts and never resized, so each thread can append to its own slot
  // without a lock. The main thread reads the slots only after the joins.
  std::vector<std::vector<double>> lat(conns);
  std::vector<std::thread> threads;
  std::atomic<long> failures{0};
  for (int i = 0; i < conns; ++i) {
    // The index is captured by value because the loop changes it; the rest can be captured by
    // reference because every thread is joined before the function returns.
    threads.emplace_back([&, i] {
      int fd = Connect(port);
      std::string buf;
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        // A failed exchange ends this thread's loop and records no latency, so failures counts at
        // most one per connection while the others carry on.
        if (!SendAll(fd, request.data(), request.size()) || ReadReply(fd, buf, nullptr) == 0) {
          ++failures;
          break;
        }
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The flag is tested only between requests, so a request already under way still completes and
  // is counted.
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Picks the sample at the rounded-down rank of the sorted list: with 1000 samples, p99 is index
  // size_t(0.99 * 999) = 989. No samples gives 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[size_t(p * (all.size() - 1))]; };
  std::printf("%-22s %9.0f req/s  p50 %7.0f us  p99 %7.0f us  max %7.0f us  failures %ld\n", label,
              all.size() / double(seconds), pct(0.5), pct(0.99), all.empty() ? 0 : all.back(),
              failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  int conns = argc > 1 ? std::atoi(argv[1]) : 32;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;

  // The process id in the name keeps simultaneous runs in separate directories.
  fs::path dir = fs::temp_directory_path() / ("server_bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const meritbook::config::Config cfg = meritbook::bench::LoopbackConfig(dir);
  meritbook::server::Server srv(cfg);
  if (auto s = srv.Start(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  uint16_t port = srv.Port();
  // The token comes straight from the running server's own signer, so no login request is needed.
  std::string token = srv.api().signer().IssueToken("900001", "student");
  std::printf("server_bench: %d connections, %d s each, %u hardware threads\n", conns, seconds,
              std::thread::hardware_concurrency());

  SmallRequests(port, "not found", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", conns, seconds);
  SmallRequests(port, "portfolio (signed in)",
                "GET /export2/portfolio.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                    "\r\n\r\n",
                conns, seconds);
  // Taken before the large transfer, this is the baseline for the two later peaks.
  std::printf("peak RSS after small requests: %ld MiB\n", PeakRssMiB());

  // One large upload: the body is sent in 1 MiB pieces, so the client holds little.
  const std::string boundary = "benchBoundary7MA4YWxkTrZu0gW";
  const std::string head_part = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; "
                                "filename=\"big.pdf\"\r\nContent-Type: application/pdf\r\n\r\n";
  const std::string tail_part = "\r\n--" + boundary + "--\r\n";
  const uint64_t size = mib << 20;
  // Content-Length must cover the multipart framing as well as the file bytes, or the server would
  // misjudge where the body ends.
  const uint64_t total = head_part.size() + size + tail_part.size();
  std::string piece(1 << 20, 'p');
  // The upload, the form post and the download share this connection, so each reply has to be read
  // before the next request is sent.
  int fd = Connect(port);
  std::string req = "POST /uploads/uploadSDp.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                    "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + head_part;
  // The timed span runs from the first header byte to the upload reply, so it includes the
  // server's handling of the body.
  auto t0 = Clock::now();
  SendAll(fd, req.data(), req.size());
  for (uint64_t sent = 0; sent < size; sent += piece.size()) {
    SendAll(fd, piece.data(), std::min<uint64_t>(piece.size(), size - sent));
  }
  SendAll(fd, tail_part.data(), tail_part.size());
  std::string buf, body;
  int status = ReadReply(fd, buf, &body);
  double up = std::chrono::duration<double>(Clock::now() - t0).count();
  // The later requests refer to the file by the name in the upload reply, not by the big.pdf sent.
  std::string name = Field(body, "filename");
  std::printf("upload %llu MiB: status %d, %.2f s, %.0f MiB/s; peak RSS %ld MiB\n",
              static_cast<unsigned long long>(mib), status, up, mib / up, PeakRssMiB());

  // Submits a form whose img field carries the uploaded file's name, before that file is
  // requested; this step lies outside both timings.
  std::string form = "act=add&name=n&desc=d&date=2024-01-02&type=1&img=" + name;
  req = "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form;
  SendAll(fd, req.data(), req.size());
  ReadReply(fd, buf, &body);

  req = "GET /export/getDocument.php?file=" + name +
        " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  t0 = Clock::now();
  SendAll(fd, req.data(), req.size());
  uint64_t got = 0;
  // No body string is passed, only a byte counter; the printed size and rate come from that count
  // rather than from the requested size.
  status = ReadReply(fd, buf, nullptr, &got);
  double down = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("download %llu MiB: status %d, %.2f s, %.0f MiB/s; peak RSS %ld MiB\n",
              static_cast<unsigned long long>(got >> 20), status, down, (got >> 20) / down,
              PeakRssMiB());
  ::close(fd);
  // The server is stopped before its directory is deleted, so files are not removed from under it
  // while it runs.
  srv.Stop();
  fs::remove_all(dir);
  return 0;
}
