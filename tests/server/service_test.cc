// The program as a service, run as a child process (MERITBOOK_BINARY). With few open files
// it keeps serving the clients it has and closes at once what it cannot take, instead of
// failing saves or spinning on accept errors. A stop signal lets the requests in flight
// finish, closes idle connections, exits 0 and loses nothing that was answered; the stop is
// bounded, and a second signal ends the process at once.
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/program_fixture.h"
#include "support/loopback_fixture.h"
#include "support/ports.h"
#include "support/testutil.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Conn;
using test_support::FormPost;
using test_support::HttpRequest;

std::string AddDocument(const std::string& token, const std::string& name) {
  return FormPost("/export/set-doc.php", token,
                  "act=add&name=" + name + "&desc=d&date=2024-05-06&type=2");
}

class ServiceTest : public test_support::ProgramTest {
 protected:
  // WaitForLog waits (boundedly) until the program has logged `text` after byte `from` of
  // its log.
  bool WaitForLog(const std::string& text, size_t from = 0) const {
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
      if (Log().find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // BeginInFlight sends `request` on `c` but for its last `held_back` bytes, once the server
  // has its header: asked to, the server answers "100 Continue" as it starts on the body, so
  // the request is surely under way when this returns true.
  static bool BeginInFlight(Conn& c, std::string request, size_t held_back) {
    request.insert(request.find("\r\n") + 2, "Expect: 100-continue\r\n");
    const size_t body_at = request.find("\r\n\r\n") + 4;
    if (!c.Send(std::string_view(request).substr(0, body_at))) return false;
    auto r = c.Read();
    if (!r || r->status != 100) return false;
    return c.Send(std::string_view(request).substr(body_at, request.size() - body_at - held_back));
  }

  // DocumentNames: the names of the documents in the data file.
  std::set<std::string> DocumentNames() const {
    std::set<std::string> names;
    auto d = test_support::ReadDataFile(dir_ / "data/data.json");
    EXPECT_TRUE(d) << d.error().message;
    if (d) {
      for (const models::UserDoc& doc : d->UserDocs.get()) names.insert(doc.Name);
    }
    return names;
  }
};

// Flood: many raw connections, each sending `opening` and then nothing.
class Flood {
 public:
  Flood(uint16_t port, int n, std::string_view opening) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    }
    closed_.assign(fds_.size(), false);
  }
  ~Flood() {
    for (int fd : fds_) ::close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  size_t size() const { return fds_.size(); }

  // Closed counts the connections the server has ended (or refused), looking without waiting.
  size_t Closed() {
    size_t n = 0;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (!closed_[i]) {
        char c;
        ssize_t got = ::recv(fds_[i], &c, 1, MSG_DONTWAIT);
        closed_[i] = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      n += closed_[i];
    }
    return n;
  }

 private:
  std::vector<int> fds_;
  std::vector<bool> closed_;
};

TEST_F(ServiceTest, WithFewOpenFilesConnectedClientsKeepSavingAndTheRestAreClosedAtOnce) {
  constexpr rlim_t kOpenFiles = 512;
  constexpr int kFlood = 600;  // more than the limit on open files
  // The flood comes from the same address as the client it must not disturb.
  ASSERT_TRUE(Start("  header_timeout: 5\n  max_connections_per_client: 0\n", "", kOpenFiles))
      << Log();
  // The cap leaves descriptors for the requests of the connections it takes: fewer than 512.
  const std::string warning = "warning: open files are limited to 512, so at most ";
  WaitForLog(warning);  // it follows the listening line
  const std::string start_log = Log();
  const size_t at = start_log.find(warning);
  ASSERT_NE(at, std::string::npos) << start_log;
  const size_t cap = std::strtoul(start_log.c_str() + at + warning.size(), nullptr, 10);
  ASSERT_GT(cap, 10u);
  ASSERT_LT(cap, kOpenFiles / 2);

  Conn keep(port_, 30s);
  auto first = keep.Roundtrip(HttpRequest("GET", "/"));
  ASSERT_TRUE(first && first->status == 200);
  // Its next request has begun when the flood comes: a connection idle between requests
  // would be closed to make room for the flood.
  const std::string token = Token();
  const std::string add = AddDocument(token, "kept");
  ASSERT_TRUE(keep.Send(std::string_view(add).substr(0, add.size() - 1)));

  // The flood takes every free slot with half a header; the rest of it is closed at once,
  // long before the header time is up.
  Flood flood(port_, kFlood, "GET / HTTP/1.1\r\nX-Slow: ");
  ASSERT_EQ(flood.size(), size_t{kFlood});
  // The client above holds one slot (the start-up probes may still hold one or two).
  const size_t refused = kFlood - (cap - 1);
  for (auto until = Clock::now() + 30s; Clock::now() < until && flood.Closed() < refused;) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  const size_t closed = flood.Closed();
  EXPECT_GE(closed, refused);
  EXPECT_LE(closed, refused + 2);

  // With every slot taken, the connected client still saves, uploads and downloads: each
  // needs descriptors beside its socket.
  auto saved = keep.Roundtrip(std::string_view(add).substr(add.size() - 1));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  std::string content(1u << 20, 'p');
  const std::string body = test_support::MultipartFile("B", "proof.pdf", content);
  auto up = keep.Roundtrip(HttpRequest("POST", "/uploads/uploadSDp.php", token,
                                       "multipart/form-data; boundary=B", body));
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  auto down = keep.Roundtrip(HttpRequest(
      "GET",
      "/export/getDocument.php?file=" + test_support::JsonString(up->body, "filename").value(),
      token));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_TRUE(down->body == content);
  EXPECT_EQ(flood.Closed(), closed) << "the flood was dropped before the header time was up";

  // Once the flood's header time is up, new clients are served again.
  bool served = false;
  for (auto until = Clock::now() + 20s; !served && Clock::now() < until;) {
    Conn c(port_, 10s);
    auto r = c.Roundtrip(HttpRequest("GET", "/"));
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(DocumentNames().contains("kept"));

  const std::string log = Log();
  EXPECT_NE(log.find(std::to_string(cap) + " connections are open, the most allowed"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
}

TEST_F(ServiceTest, StopSignalLetsRequestsInFlightFinishAndExitsZero) {
  ASSERT_TRUE(Start("  stop_timeout: 10\n")) << Log();
  const std::string token = Token();

  // Writers change data on kept-alive connections until the server turns them away.
  std::mutex mu;
  std::vector<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::unique_ptr<Conn> c;
      for (int seq = 0; !stop; ++seq) {
        if (!c) {
          c = std::make_unique<Conn>(port_, 10s);
          if (!c->connected()) return;  // the listener is closed
        }
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(seq);
        auto r = c->Roundtrip(AddDocument(token, name));
        if (!r) {
          c.reset();
          continue;
        }
        if (r->status == 200) {
          std::lock_guard lock(mu);
          acknowledged.push_back(name);
        }
        if (r->Header("Connection") == "close") c.reset();
      }
    });
  }
  struct Join {
    std::vector<std::thread>& threads;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } join{writers, stop};

  Conn idle(port_, 10s);
  auto hello = idle.Roundtrip(HttpRequest("GET", "/"));
  ASSERT_TRUE(hello && hello->status == 200);
  // A request whose body is still coming when the signal arrives.
  Conn in_flight(port_, 10s);
  const std::string request = AddDocument(token, "in-flight");
  ASSERT_TRUE(BeginInFlight(in_flight, request, 10));

  const size_t log_before = Log().size();
  const auto signalled = Clock::now();
  ASSERT_TRUE(proc_.Signal(SIGTERM));
  ASSERT_TRUE(WaitForLog("SIGTERM: stopping", log_before)) << Log();
  // The idle connection closing shows the stop has reached every connection; only then does
  // the rest of the request in flight come.
  EXPECT_FALSE(idle.Read()) << "the idle connection got a reply";
  EXPECT_TRUE(idle.Closed());
  ASSERT_TRUE(in_flight.Send(request.substr(request.size() - 10)));
  auto r = in_flight.Read();
  ASSERT_TRUE(r) << "the request in flight was not answered";
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(in_flight.Closed());
  EXPECT_FALSE(Conn(port_, 5s).connected()) << "the listener still takes connections";

  std::optional<int> status = proc_.WaitExit(15s);
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(status) << "still running 15 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Idle connections do not hold the stop up to its limit.
  EXPECT_LT(took, 8s);

  stop = true;
  for (std::thread& t : writers) t.join();
  writers.clear();
  std::set<std::string> names = DocumentNames();
  EXPECT_TRUE(names.contains("in-flight"));
  EXPECT_FALSE(acknowledged.empty());
  for (const std::string& name : acknowledged) {
    EXPECT_TRUE(names.contains(name)) << "acknowledged but lost: " << name;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("SIGTERM: stopping; requests in flight may take up to 10 s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("meritbook stopped"), std::string::npos) << log;
}

TEST_F(ServiceTest, StopIsBoundedAndASecondSignalEndsAtOnce) {
  struct Case {
    const char* label;
    int stop_timeout;
    std::vector<int> signals;  // each once the one before is logged
    int want_exit;             // -1: ended by the last signal
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"the stop time runs out", 1, {SIGTERM}, 0, 950ms, 6000ms},
      {"a second signal", 30, {SIGTERM, SIGINT}, -1, 0ms, 3000ms},
  };
  const std::string token = Token();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    ASSERT_TRUE(Start("  stop_timeout: " + std::to_string(tc.stop_timeout) + "\n")) << Log();
    const std::string saved = std::string("saved before: ") + tc.label;
    {
      Conn c(port_, 10s);
      auto r = c.Roundtrip(AddDocument(token, saved));
      ASSERT_TRUE(r && r->status == 200);
    }
    // A request whose body never comes holds the stop up.
    Conn stalled(port_, 10s);
    ASSERT_TRUE(BeginInFlight(stalled, AddDocument(token, "never"), 10));

    const size_t log_before = Log().size();
    const auto start = Clock::now();
    for (size_t i = 0; i < tc.signals.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(WaitForLog(": stopping", log_before)) << Log();
      }
      ASSERT_TRUE(proc_.Signal(tc.signals[i]));
    }
    std::optional<int> status = proc_.WaitExit(15s);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(status) << "still running 15 s after the signal";
    if (tc.want_exit >= 0) {
      ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
      EXPECT_EQ(WEXITSTATUS(*status), tc.want_exit);
    } else {
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_EQ(WTERMSIG(*status), tc.signals.back());
    }
    EXPECT_GE(took, tc.at_least);
    EXPECT_LE(took, tc.at_most);
    EXPECT_TRUE(DocumentNames().contains(saved));
  }
  const std::string log = Log();
  EXPECT_NE(log.find("connection(s) still busy after 1 s; closing them"), std::string::npos) << log;
  EXPECT_NE(log.find("SIGINT again: exiting at once"), std::string::npos) << log;
}

TEST_F(ServiceTest, DrainingInstanceSaysSoWhileItStillServesThenStops) {
  ASSERT_TRUE(Start("  drain_delay: 4\n  stop_timeout: 10\n", "healthcheck_key: \"hk\"\n"))
      << Log();
  {
    Conn c(port_, 10s);
    auto ready = c.Roundtrip(HttpRequest("GET", "/ready"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "ready\n");
  }
  Conn kept(port_, 10s);
  ASSERT_TRUE(kept.Roundtrip(HttpRequest("GET", "/")));

  const auto signalled = Clock::now();
  ASSERT_TRUE(proc_.Signal(SIGTERM));
  // The signal is seen when /ready says so; nothing else tells.
  std::optional<test_support::Reply> probe;
  for (const auto until = signalled + 30s; Clock::now() < until;) {
    Conn c(port_, 10s);
    probe = c.Roundtrip(HttpRequest("GET", "/ready"));
    if (!probe || probe->status != 200) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(probe) << "the listener closed before the drain delay ran out";
  EXPECT_EQ(probe->status, 503);
  EXPECT_EQ(probe->body, "draining\n");
  // Still accepting, and serving new and kept-alive connections alike.
  Conn fresh(port_, 10s);
  auto health = fresh.Roundtrip(HttpRequest("GET", "/health?key=hk"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "{\"status\":\"draining\"}\n");
  auto added = kept.Roundtrip(AddDocument(Token(), "while-draining"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200) << added->body;

  std::optional<int> status = proc_.WaitExit(20s);
  ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_GE(Clock::now() - signalled, 4s) << "the listener closed before the drain delay";
  EXPECT_TRUE(DocumentNames().contains("while-draining"));
  EXPECT_NE(Log().find("SIGTERM: draining for 4 s"), std::string::npos) << Log();
}

// With the listening socket held outside the program, as systemd holds it, connections made
// while the program restarts wait in the socket's queue and are served by the next one.
TEST_F(ServiceTest, OnAPassedSocketARestartRefusesNoConnection) {
  const int listener = test_support::ListeningSocket();
  ASSERT_GE(listener, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_listener{listener};
  ASSERT_TRUE(Start("  stop_timeout: 10\n", "", 0, listener)) << Log();
  EXPECT_NE(Log().find("listening on the socket passed by systemd"), std::string::npos) << Log();

  // Restarts on the same socket keep its port; the client reads its own copy, as Start
  // writes port_.
  const uint16_t port = port_;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, served{0}, failed{0};
  std::thread client([&stop, &refused, &served, &failed, port] {
    while (!stop) {
      Conn c(port, 30s);
      if (!c.connected()) {
        ++refused;
        continue;
      }
      auto r = c.Roundtrip(HttpRequest("GET", "/"));
      if (r && r->status == 200) {
        ++served;
      } else {
        ++failed;  // dropped by the stopping program before it read the request
      }
    }
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{client, stop};

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const int before = served;
    for (const auto until = Clock::now() + 30s; served == before && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(served, before) << "nothing served";
    ASSERT_TRUE(proc_.Signal(SIGTERM));
    std::optional<int> status = proc_.WaitExit(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // While no program runs, a connection still completes and its request waits.
    Conn waiting(port_, 30s);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.Send(HttpRequest("GET", "/")));
    ASSERT_TRUE(Start("  stop_timeout: 10\n", "", 0, listener)) << Log();
    auto r = waiting.Read();
    ASSERT_TRUE(r) << "the queued connection was not served";
    EXPECT_EQ(r->status, 200);
  }
  stop = true;
  client.join();
  EXPECT_EQ(refused, 0);
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace meritbook::server
