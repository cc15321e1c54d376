// body_memory_bench: peak resident memory of request bodies, through the server over loopback
// and through the JSON body decoder.
//
//   body_memory_bench [body_MiB] [parallel] [stalled]   (defaults 32, 8, 64)
//
// The server runs in this process with one malloc arena, as the program sets it up; each
// client streams its body from one shared piece, so the clients hold little. Cases:
//   - `parallel` JSON bodies of body_MiB each, sent at once, to "/export/set-doc.php" signed
//     in (every endpoint but the login and the uploads holds such a body in memory), then
//     the same bodies to the login, declared and chunked (refused: its body is small);
//   - `stalled` connections that each declare a body_MiB body, send 1 KiB of it and wait;
//   - the decoder (ReadBodyMap) on one body_MiB body of each costly shape, in this thread.
// Each case starts from a reset peak (VmHWM, through /proc/self/clear_refs) and prints the
// peak and its rise over the resident size at the start; a decoder case also prints the rise
// as a multiple of the body's size.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "config/config.h"
#include "http/params.h"
#include "http/reply.h"
#include "server/server.h"
#include "support/loopback_client.h"

namespace {

using namespace meritbook;
using bench::Connect;
using bench::ResetPeak;
using bench::StatusKiB;
using test_support::ReadReply;
using test_support::SendAll;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kPiece = 1u << 20;
constexpr double kTargetMB = 300;  // 8 parallel 32 MiB bodies, peak of the whole process

// Shape: a JSON body made of `prefix`, units and `suffix`, padded in front with blanks to an
// exact size. Unit i is `unit` with its "#" replaced by a key of its own, when it has one:
// four characters, counting down, so that the keys arrive unsorted.
struct Shape {
  const char* label;
  std::string prefix, unit, suffix;
};

// The shapes that cost the most per byte of body: many small values, many members of one
// object, text that grows when escaped, numbers that grow when written out.
const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"array of zeros", "{\"a\":[", "0,", "0]}"},
      {"array of empty arrays", "{\"a\":[", "[],", "[]]}"},
      {"array of empty strings", "{\"a\":[", "\"\",", "\"\"]}"},
      {"array of 1e20", "{\"a\":[", "1e20,", "1]}"},
      {"string of '<'", "{\"a\":[\"", "<", "\"]}"},
      {"nested object, one key repeated", "{\"a\":{", "\"\":0,", "\"\":0}}"},
      {"nested object, distinct keys", "{\"a\":{", "\"#\":0,", "\"\":0}}"},
      {"top-level members, one key repeated", "{", "\"a\":0,", "\"a\":0}"},
      {"top-level members, distinct keys", "{", "\"#\":0,", "\"\":0}"},
  };
  return shapes;
}
constexpr size_t kSocketShape = 6;  // nested object, distinct keys

// Body is a shape at an exact size, produced a piece at a time.
class Body {
 public:
  Body(const Shape& s, uint64_t size) : shape_(s), size_(size) {
    key_at_ = s.unit.find('#');
    unit_size_ = s.unit.size() + (key_at_ == std::string::npos ? 0 : kKeyChars - 1);
    const uint64_t fixed = s.prefix.size() + s.suffix.size();
    units_ = (size - fixed) / unit_size_;
    pad_ = size - fixed - units_ * unit_size_;
  }

  uint64_t size() const { return size_; }

  // ForEachPart calls f(data, n) on consecutive parts of at most 1 MiB that make the body,
  // until f returns false; returns whether all parts were taken.
  template <class F>
  bool ForEachPart(F&& f) const {
    std::string part = std::string(pad_, ' ') + shape_.prefix;
    for (uint64_t i = 0; i < units_; ++i) {
      if (part.size() + unit_size_ > kPiece) {
        if (!f(part.data(), part.size())) return false;
        part.clear();
      }
      AppendUnit(part, i);
    }
    part += shape_.suffix;
    return f(part.data(), part.size());
  }

  std::string Build() const {
    std::string out;
    out.reserve(size_);
    ForEachPart([&](const char* p, size_t n) {
      out.append(p, n);
      return true;
    });
    return out;
  }

 private:
  static constexpr size_t kKeyChars = 4;

  void AppendUnit(std::string& out, uint64_t i) const {
    if (key_at_ == std::string::npos) {
      out += shape_.unit;
      return;
    }
    static constexpr char kDigits[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";  // 64
    uint64_t k = units_ - 1 - i;
    char key[kKeyChars];
    for (size_t d = kKeyChars; d-- > 0; k /= 64) key[d] = kDigits[k % 64];
    out.append(shape_.unit, 0, key_at_);
    out.append(key, kKeyChars);
    out.append(shape_.unit, key_at_ + 1);
  }

  const Shape& shape_;
  uint64_t size_;
  size_t key_at_, unit_size_;
  uint64_t units_, pad_;
};

double MiB(long kib) { return kib / 1024.0; }

// Peak measures one case: from a reset peak to the highest resident size since. Free memory
// the heap still holds goes back first, so that a case is not served from an earlier one's.
struct Peak {
  Peak() {
    malloc_trim(0);
    ResetPeak();
    base_kib = StatusKiB("VmRSS");
  }
  long base_kib;
  long PeakKiB() const { return StatusKiB("VmHWM"); }
  long RiseKiB() const { return PeakKiB() - base_kib; }
};

void PrintRow(const std::string& label, const std::string& result, const Peak& p,
              const std::string& extra = "") {
  std::printf("| %-70s | %-18s | %9.1f | %9.1f | %s |\n", label.c_str(), result.c_str(),
              MiB(p.PeakKiB()), MiB(p.RiseKiB()), extra.c_str());
}

// Replies summarises the statuses of a batch: "8 x 413".
std::string Replies(const std::vector<int>& statuses) {
  std::map<int, int> count;
  for (int s : statuses) ++count[s];
  std::string out;
  for (const auto& [status, n] : count) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " x " + (status == 0 ? std::string("none") : std::to_string(status));
  }
  return out;
}

// SendBodies sends `n` copies of `body` at once, each on its own connection, and reads each
// reply. A chunked send frames every part as one chunk. A refused body may stop the send;
// the reply is read all the same.
std::vector<int> SendBodies(uint16_t port, const std::string& target, const std::string& token,
                            const Body& body, int n, bool chunked) {
  std::vector<int> statuses(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      int fd = Connect(port);
      std::string head =
          "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
      if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
      head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                      : "Content-Length: " + std::to_string(body.size()) + "\r\n";
      head += "\r\n";
      bool sent = SendAll(fd, head.data(), head.size());
      if (sent) {
        sent = body.ForEachPart([&](const char* p, size_t len) {
          if (!chunked) return SendAll(fd, p, len);
          char size_line[32];
          int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
          return SendAll(fd, size_line, static_cast<size_t>(k)) && SendAll(fd, p, len) &&
                 SendAll(fd, "\r\n", 2);
        });
      }
      if (sent && chunked) SendAll(fd, "0\r\n\r\n", 5);
      std::string buf;
      statuses[i] = ReadReply(fd, buf, nullptr);
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

// Settle lets the server finish with connections the clients have closed.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 8;
  const int stalled = argc > 3 ? std::atoi(argv[3]) : 64;
  const uint64_t size = mib << 20;

  mallopt(M_ARENA_MAX, 1);  // as the program runs
  if (!ResetPeak()) {
    std::fprintf(stderr,
                 "body_memory_bench: /proc/self/clear_refs refused; peaks not resettable\n");
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "body-memory-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const config::Config cfg = meritbook::bench::LoopbackConfig(dir);
  server::Server srv(cfg);
  if (auto s = srv.Start(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  const uint16_t port = srv.Port();
  const std::string token = srv.api().signer().IssueToken("900001", "student");
  {
    // The first request that needs data writes the demo dataset: not part of any case.
    int fd = Connect(port);
    const std::string form = "act=list";
    const std::string req =
        "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
        "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
    std::string buf;
    SendAll(fd, req.data(), req.size());
    ReadReply(fd, buf, nullptr);
    ::close(fd);
  }

  std::printf(
      "body_memory_bench: bodies of %llu MiB, %d at once, %d stalled; %u hardware threads\n",
      static_cast<unsigned long long>(mib), parallel, stalled, std::thread::hardware_concurrency());
  std::printf("\n| %-70s | %-18s | %9s | %9s | note |\n", "case", "replies", "peak MiB",
              "rise MiB");
  std::printf("|%s|%s|%s|%s|------|\n", std::string(72, '-').c_str(), std::string(20, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str());

  // Over sockets, the shape that costs a decoder which builds a document the most per byte.
  const Shape& shape = Shapes()[kSocketShape];
  const Body body(shape, size);
  const std::string what =
      std::to_string(parallel) + " x " + std::to_string(mib) + " MiB JSON (" + shape.label + ")";
  double parallel_peak_mb = 0;
  {
    Settle();
    Peak p;
    auto st = SendBodies(port, "/export/set-doc.php", token, body, parallel, false);
    PrintRow(what + " to set-doc", Replies(st), p);
    parallel_peak_mb = p.PeakKiB() * 1024.0 / 1e6;
  }
  for (bool chunked : {false, true}) {
    Settle();
    Peak p;
    auto st = SendBodies(port, "/export2/login.php", "", body, parallel, chunked);
    PrintRow(what + (chunked ? " to the login, chunked" : " to the login"), Replies(st), p);
    parallel_peak_mb = std::max(parallel_peak_mb, p.PeakKiB() * 1024.0 / 1e6);
  }
  {
    Settle();
    Peak p;
    std::vector<int> fds;
    const std::string head =
        "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n{\"a\":\"" + std::string(1024, 'x');
    for (int i = 0; i < stalled; ++i) {
      fds.push_back(Connect(port));
      SendAll(fds.back(), head.data(), head.size());
    }
    Settle();  // the server has read what was sent and waits for the rest
    const long held = StatusKiB("VmRSS") - p.base_kib;
    char extra[96];
    std::snprintf(extra, sizeof extra, "held while stalled: %.1f MiB, %.0f KiB per connection",
                  MiB(held), stalled > 0 ? double(held) / stalled : 0.0);
    PrintRow(std::to_string(stalled) + " stalled bodies declaring " + std::to_string(mib) + " MiB",
             "waiting", p, extra);
    for (int fd : fds) ::close(fd);
  }
  Settle();
  srv.Stop();

  std::printf("\nDecoding one %llu MiB JSON body (ReadBodyMap), rise over the body itself:\n\n",
              static_cast<unsigned long long>(mib));
  std::printf("| %-70s | %-18s | %9s | %9s | x body | seconds |\n", "shape", "members", "peak MiB",
              "rise MiB");
  std::printf("|%s|%s|%s|%s|--------|---------|\n", std::string(72, '-').c_str(),
              std::string(20, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str());
  for (const Shape& s : Shapes()) {
    http::Request r = http::Request::Make("POST", "/export2/login.php");
    r.headers.Add("Content-Type", "application/json");
    r.body = Body(s, size).Build();
    Peak p;
    auto t0 = Clock::now();
    http::FormMap m = http::ReadBodyMap(r);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    char extra[64];
    std::snprintf(extra, sizeof extra, "%6.2f | %7.2f", p.RiseKiB() * 1024.0 / double(size), secs);
    PrintRow(s.label, std::to_string(m.size()), p, extra);
  }

  std::printf("\n%d parallel %llu MiB bodies: peak %.0f MB (target: under %.0f MB) %s\n", parallel,
              static_cast<unsigned long long>(mib), parallel_peak_mb, kTargetMB,
              parallel_peak_mb < kTargetMB ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
