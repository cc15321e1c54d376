// Floods from one address through real sockets, against the program run with few open
// files: 127.0.0.2 attacks, 127.0.0.1 is the victim. The attacker keeps as many connections
// as it can open, reopening each the server closes, and trickles bodies or headers a byte at
// a time or holds kept-alive connections idle; the victim gets every request answered all
// the while. Behind a trusted proxy, requests count for the client it forwards them for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/program_fixture.h"
#include "support/loopback_fixture.h"
#include "support/testutil.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Conn;
using test_support::HttpRequest;

constexpr char kAttacker[] = "127.0.0.2";
// Few enough that the attacker alone would take every connection the server allows.
constexpr rlim_t kOpenFiles = 512;
constexpr int kAttackConnections = 300;
constexpr int kVictimRequests = 20;
constexpr auto kPace = 100ms;  // between two rounds of the attacker: 10 bytes/s a connection

// Flood: one thread holding up to `n` connections from kAttacker. Each sends `opening`, then
// one byte of `trickle` a round (none when empty), reads and drops whatever comes back and
// is reopened once the server closes it.
class Flood {
 public:
  Flood(uint16_t port, int n, std::string opening, std::string trickle)
      : port_(port), opening_(std::move(opening)), trickle_(std::move(trickle)), slots_(n) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Cut: connections the server closed after holding them for longer than a second.
  int Cut() const { return cut_; }
  // Opened: connections opened so far, reopenings included.
  int Opened() const { return opened_; }
  // TimedOut: "408 Request Timeout" replies seen.
  int TimedOut() const { return replies_408_; }

 private:
  struct Slot {
    int fd = -1;
    Clock::time_point opened{};
    size_t sent = 0;  // of the opening
    size_t trickled = 0;
  };

  void Open(Slot& s) {
    s = Slot{};
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAttacker, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      ::close(s.fd);
      s.fd = -1;
      return;
    }
    s.opened = Clock::now();
    ++opened_;
  }

  // Closed reads what the server sent and tells whether it has closed the connection.
  bool Closed(Slot& s) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 408")) {
          ++replies_408_;
        }
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
    }
  }

  void Step(Slot& s) {
    if (s.fd < 0) return Open(s);
    if (Closed(s)) {
      if (Clock::now() - s.opened > 1s) ++cut_;
      ::close(s.fd);
      return Open(s);
    }
    if (s.sent < opening_.size()) {
      const ssize_t n = ::send(s.fd, opening_.data() + s.sent, opening_.size() - s.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) s.sent += static_cast<size_t>(n);
    } else if (!trickle_.empty() && ::send(s.fd, &trickle_[s.trickled % trickle_.size()], 1,
                                           MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
      ++s.trickled;
    }
  }

  void Run() {
    // Bounded however the test ends.
    for (const auto until = Clock::now() + 120s; !stop_ && Clock::now() < until;) {
      for (Slot& s : slots_) Step(s);
      std::this_thread::sleep_for(kPace);
    }
  }

  const uint16_t port_;
  const std::string opening_;
  const std::string trickle_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cut_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> replies_408_{0};
  std::thread thread_;
};

class FloodsTest : public test_support::ProgramTest {
 protected:
  // Begin runs the program afresh, with its log read from here on.
  bool Begin(const std::string& server_section) {
    log_from_ = Log().size();
    return Start(server_section, "", kOpenFiles);
  }

  // WaitForLog waits (boundedly) until the program has logged `text` since Begin.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit = 30s) {
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      if (Log().find(text, log_from_) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Victim sends its requests from 127.0.0.1, each on a connection of its own, while the
  // flood goes on; every one must be answered. With `keep`, it keeps them all open.
  void Victim(bool keep = false) {
    std::vector<std::unique_ptr<Conn>> kept;
    for (int i = 0; i < kVictimRequests; ++i) {
      auto c = std::make_unique<Conn>(port_, 30s);
      ASSERT_TRUE(c->connected()) << "request " << i;
      auto r = c->Roundtrip(HttpRequest("GET", "/"));
      if (keep) kept.push_back(std::move(c));
      ASSERT_TRUE(r) << "request " << i << " of the victim not answered\n" << Log();
      EXPECT_EQ(r->status, 200) << r->body;
      std::this_thread::sleep_for(100ms);
    }
  }

  size_t log_from_ = 0;
};

// Upload is the header of a change whose body of `length` bytes is still to come.
std::string Upload(const std::string& token, size_t length) {
  return "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST_F(FloodsTest, OneAddressCannotLockOthersOut) {
  struct Case {
    const char* label;
    std::string settings;  // of the "server" section
    std::string opening;
    std::string trickle;
    bool cut;       // the server closes the trickling connections after the grace period
    bool want_408;  // those cut get "408 Request Timeout" first
  } cases[] = {
      {"trickled bodies", "  min_receive_rate_grace: 2\n", Upload(Token(), 100'000), "a", true,
       false},
      {"trickled headers", "  min_receive_rate_grace: 2\n", "GET / HTTP/1.1\r\nX-Slow: ", "a", true,
       true},
      {"idle keep-alives", "", HttpRequest("GET", "/"), "", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    ASSERT_TRUE(Begin(tc.settings)) << Log();
    {
      Flood flood(port_, kAttackConnections, tc.opening, tc.trickle);
      // The attacker holds all a client may, its further connections are refused.
      ASSERT_TRUE(WaitForLog("http: 127.0.0.2 holds 64 connections, the most one client may"))
          << Log();
      Victim();
      if (tc.cut) {
        // A byte every 100 ms keeps no connection past the grace period.
        for (const auto until = Clock::now() + 30s; flood.Cut() == 0 && Clock::now() < until;) {
          std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(flood.Cut(), 0);
      } else {
        EXPECT_EQ(flood.Cut(), 0);
      }
      EXPECT_EQ(flood.TimedOut() > 0, tc.want_408);
    }
    proc_.Kill();
  }
}

// At the cap, a new connection pushes out the one that has waited longest for its next
// request; one whose request has begun is never pushed out.
TEST_F(FloodsTest, IdleConnectionsMakeRoomAtTheCap) {
  constexpr int kCap = 16;
  ASSERT_TRUE(
      Begin("  max_connections_per_client: 0\n  max_connections: " + std::to_string(kCap) + "\n"))
      << Log();
  Conn busy(port_, 30s, 0, kAttacker);
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nX-Half: "));
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < kCap - 1; ++i) {
    idle.push_back(std::make_unique<Conn>(port_, 30s, 0, kAttacker));
    auto r = idle.back()->Roundtrip(HttpRequest("GET", "/"));
    ASSERT_TRUE(r && r->status == 200) << "idle connection " << i;
  }
  // Every place is taken; each of the victim's connections pushes out the oldest idle one,
  // the attacker's first, then the victim's own.
  static_assert(kVictimRequests >= kCap);
  Victim(/*keep=*/true);
  for (size_t i = 0; i < idle.size(); ++i) {
    EXPECT_TRUE(idle[i]->Closed()) << "idle connection " << i << " is still open";
  }
  auto r = busy.Roundtrip("x\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << "the connection whose request had begun was closed";
  EXPECT_EQ(r->status, 200);
}

// Behind a trusted proxy every connection comes from the proxy: a request counts for the
// client the proxy forwards it for, and is logged with that client's address.
TEST_F(FloodsTest, RequestsThroughATrustedProxyCountForTheirClient) {
  ASSERT_TRUE(
      Begin("  trusted_proxies: [\"127.0.0.2/32\"]\n  max_connections_per_client: 2\n"
            "  access_log: true\n"))
      << Log();
  auto through = [&](const std::string& forwarded_for) {
    auto c = std::make_unique<Conn>(port_, 30s, 0, kAttacker);
    EXPECT_TRUE(c->connected());
    std::string head = "Host: x\r\n";
    if (!forwarded_for.empty()) head += "X-Forwarded-For: " + forwarded_for + "\r\n";
    return std::make_pair(std::move(c), head);
  };
  // Two requests of one client in progress: their bodies are still to come.
  std::vector<std::unique_ptr<Conn>> pending;
  for (int i = 0; i < 2; ++i) {
    auto [c, head] = through("203.0.113.9");
    ASSERT_TRUE(c->Send("POST /export/set-doc.php HTTP/1.1\r\n" + head +
                        "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    auto cont = c->Read();  // the header has been read, and counted
    ASSERT_TRUE(cont && cont->status == 100);
    pending.push_back(std::move(c));
  }
  {
    auto [c, head] = through("198.51.100.1, 203.0.113.9");
    auto r = c->Roundtrip("POST /export/set-doc.php HTTP/1.1\r\n" + head +
                          "Content-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "{\"error\":\"Too many connections from this client\"}\n");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c->Closed());
  }
  // Other clients of the proxy, the proxy itself and direct clients are served.
  for (const char* forwarded_for : {"198.51.100.7", "", "203.0.113.9, 127.0.0.2"}) {
    SCOPED_TRACE(forwarded_for);
    auto [c, head] = through(forwarded_for);
    auto r = c->Roundtrip("GET / HTTP/1.1\r\n" + head + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, forwarded_for == std::string("203.0.113.9, 127.0.0.2") ? 503 : 200);
  }
  auto direct = Conn(port_).Roundtrip(HttpRequest("GET", "/"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200);
  // Once a request is answered, its connection no longer counts for the client: from when
  // the reply has gone out, which the client may see first, so it asks again for a moment.
  auto done = pending[0]->Roundtrip("a=b");
  ASSERT_TRUE(done);
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto [again, head] = through("203.0.113.9");
    auto r = again->Roundtrip("GET / HTTP/1.1\r\n" + head + "\r\n");
    ASSERT_TRUE(r);
    status = r->status;
  }
  EXPECT_EQ(status, 200);

  ASSERT_TRUE(WaitForLog("access: 198.51.100.7 GET / 200")) << Log();
  EXPECT_TRUE(WaitForLog("access: 203.0.113.9 POST /export/set-doc.php 503")) << Log();
  EXPECT_TRUE(WaitForLog("access: 127.0.0.2 GET / 200")) << Log();
}

}  // namespace
}  // namespace meritbook::server
