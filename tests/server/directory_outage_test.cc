// A directory that accepts connections and never answers: sign-ins through it get 503 once
// their time is up, the outage is logged once, and every other request is served meanwhile.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/directory.h"
#include "support/loopback_fixture.h"
#include "support/ports.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
using test_support::Conn;
using test_support::Reply;

// SilentDirectory: a loopback listener that accepts every connection, holds it open and
// never sends a byte, as a directory server that has hung.
class SilentDirectory {
 public:
  SilentDirectory() : fd_(test_support::ListeningSocket()), port_(test_support::SocketPort(fd_)) {
    if (fd_ < 0) ADD_FAILURE() << "no listening socket";
    // As the program does: the server runs in this process, and the directory's client
    // library writes to connections this listener has closed.
    ::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { AcceptUntilStopped(); });
  }
  ~SilentDirectory() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }

  uint16_t port() const { return port_; }

  // WaitAccepted waits until `n` connections have come, or a generous limit passes.
  bool WaitAccepted(size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (held_.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // StillWaiting counts the connections their client has not closed: sign-ins that still
  // wait for an answer.
  size_t StillWaiting() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (int fd : held_) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) ++n;
    }
    return n;
  }

 private:
  void AcceptUntilStopped() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      held_.push_back(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

class SilentDirectoryTest : public test_support::LoopbackTest {
 protected:
  void Configure(config::Config& cfg) override {
    cfg.auth.ldap.url = "ldap://127.0.0.1:" + std::to_string(directory_.port());
    cfg.auth.ldap.base_dn = "dc=example,dc=org";
    cfg.auth.ldap.id_attribute = "employeeNumber";
    // Long enough that the other requests are surely served before it passes.
    cfg.auth.ldap.timeout = 5s;
    cfg.server.max_connections_per_client = 0;
    cfg.auth.login_attempts = 0;  // so many tries from one address would pause it
  }
  SilentDirectory directory_;
};

TEST_F(SilentDirectoryTest, SignInsGet503AndOtherRequestsAreServedMeanwhile) {
  // More sign-ins than the server has threads for handlers.
  constexpr size_t kSignIns = 80;
  ::testing::internal::CaptureStderr();
  std::vector<std::optional<Reply>> replies(kSignIns);
  std::atomic<size_t> answered{0};
  std::vector<std::thread> sign_ins;
  for (size_t i = 0; i < kSignIns; ++i) {
    sign_ins.emplace_back([&, i] {
      Conn c(Port(), 60s);
      replies[i] = c.Roundtrip(test_support::FormPost(
          "/export2/login.php", "", "login=user" + std::to_string(i) + "&password=secret"));
      ++answered;
    });
  }
  // The sign-ins beyond those talking to the directory and those queued for them are
  // answered at once.
  constexpr size_t kRefusedAtOnce =
      kSignIns - auth::kDirectoryCallsAtOnce - auth::kDirectoryWaitersAtOnce;
  ASSERT_TRUE(directory_.WaitAccepted(auth::kDirectoryCallsAtOnce));
  while (answered.load() < kRefusedAtOnce) std::this_thread::sleep_for(10ms);

  const std::string token = Token();
  for (int round = 0; round < 3; ++round) {
    Conn c(Port(), 60s);
    std::optional<Reply> health = c.Roundtrip(test_support::HttpRequest("GET", "/health?key=hk"));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    std::optional<Reply> view =
        c.Roundtrip(test_support::HttpRequest("GET", "/export2/portfolio.php", token));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->status, 200);
  }
  // Those were served while the sign-ins that reached the directory, and those queued for
  // them, still waited; only the ones beyond the queue have been answered.
  EXPECT_EQ(directory_.StillWaiting(), static_cast<size_t>(auth::kDirectoryCallsAtOnce));
  EXPECT_EQ(answered.load(), kRefusedAtOnce);

  for (std::thread& t : sign_ins) t.join();
  for (const std::optional<Reply>& r : replies) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "{\"error\":\"Sign-in service unavailable\"}\n");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const size_t first = log.find("directory: out of reach (no answer within 5 s)");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("directory: out of reach", first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace meritbook::server
