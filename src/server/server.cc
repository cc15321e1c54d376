#include "server/server.h"

// g++ 12 needs <utility> ahead of Asio/Beast.
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>

#include "base/log.h"
#include "base/text.h"
#include "server/access_log.h"
#include "server/cors.h"
#include "server/session.h"

namespace meritbook::server {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using http::Request;
using http::Response;

constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
constexpr auto kCapLogInterval = std::chrono::minutes(1);
// How often the dataset's first load is tried again while the database cannot be reached.
constexpr auto kWarmRetry = std::chrono::milliseconds(200);
// The first descriptor systemd passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedFd = 3;

// Descriptors: a connection holds its socket and at most one file of its own (a spilled body
// or a download); a handler running may open up to three more (an upload's spilled body, the
// upload directory and the stored file; a save's temporary file and its directory); the
// process keeps some for itself (standard streams, the event loop, the listener).
constexpr uint64_t kConnectionFiles = 2;
constexpr uint64_t kHandlerFiles = 3;
constexpr uint64_t kProcessFiles = 64;

// ConnectionCap is the most connections that still leave every request the descriptors it
// may need under a limit of `open_files`, with at most `workers` handlers running at once.
// A `configured` cap (0: none) may only lower it: above it, saves, uploads and downloads
// would fail for want of a descriptor.
uint64_t ConnectionCap(uint64_t open_files, uint64_t workers, uint64_t configured) {
  const uint64_t fixed = kProcessFiles + kHandlerFiles * workers;
  uint64_t cap = 0;
  if (open_files >= fixed + kConnectionFiles * workers) {
    cap = (open_files - fixed) / kConnectionFiles;
  } else if (open_files > kProcessFiles) {
    // Fewer connections than workers: no more handlers run than there are connections.
    cap = (open_files - kProcessFiles) / (kConnectionFiles + kHandlerFiles);
  }
  cap = std::max<uint64_t>(cap, 1);
  return configured != 0 ? std::min(cap, configured) : cap;
}

// OpenFileLimit is the soft limit on open files now in force.
uint64_t OpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return uint64_t{1} << 30;
  return static_cast<uint64_t>(lim.rlim_cur);
}

// LowerFirst: system texts read "Address already in use"; our messages are lower-case.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = base::AsciiLower(s[0]);
  return s;
}

// Core is what every connection shares, owned by the Server: the configuration, the API, the
// cross-origin layer in front of it, the worker pool that runs handlers that may wait, and
// the set of open connections.
struct Core {
  explicit Core(const config::Config& c)
      : cfg(c),
        api(cfg),
        origins(cfg.cors.allowed_origins),
        handler(CorsMiddleware(origins, [this](Response& w, Request& r) { api.ServeHttp(w, r); })),
        workers(WorkerCount()) {}

  static size_t WorkerCount() {
    // Handlers block on the store's lock, fsync and file copies of large uploads; enough
    // workers that a few slow ones leave room for the rest. Updates that wait while one
    // saves are saved together, so the pool also bounds how many share one save.
    unsigned hw = std::thread::hardware_concurrency();
    return std::max<size_t>(64, size_t{4} * hw);
  }

  const config::Config cfg;
  httpapi::API api;
  const OriginSet origins;
  const Handler handler;
  net::thread_pool workers;
  SessionSet open;
  // Sessions see the parts above through this; declared last, so those exist first.
  const SessionContext sessions{api, origins, handler, workers, cfg.server, open};
};

// TakePassedSocket gives the listening socket systemd passed to this process, or -1 when it
// passed none. The variables are removed, so that no program started later takes it too.
int TakePassedSocket() {
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  if (pid_text == nullptr || fds_text == nullptr) return -1;
  auto number = [](std::string_view text) {
    long v = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : -1;
  };
  const long pid = number(pid_text);
  const long fds = number(fds_text);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (pid != static_cast<long>(::getpid()) || fds < 1) return -1;
  ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
  return kFirstPassedFd;
}

// SplitHostPort splits "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr,
                                                                 std::string& why) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      why = "missing ']' in address";
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    why = "too many colons in address";
    return std::nullopt;
  }
  if (port.empty()) port = "0";
  return std::make_pair(host, port);
}

}  // namespace

struct Server::Impl {
  explicit Impl(const config::Config& cfg)
      : core(cfg),
        ioc(static_cast<int>(IoThreads())),
        accept_strand(ioc.get_executor()),
        acceptor(accept_strand),
        backoff_timer(accept_strand),
        stop_timer(accept_strand) {}

  static unsigned IoThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

  models::Status Bind();
  models::Status Adopt(int fd);
  void WarmUp();
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void RefuseOverCap(tcp::socket& socket);
  void RefuseOverClientLimit(tcp::socket& socket, const std::string& client);
  void BeginStop(std::chrono::seconds grace);
  void RunThread();
  void Finish();

  // Destroyed in reverse: the io_context goes before the Core, so connections it still holds
  // never outlive the API they call.
  Core core;
  net::io_context ioc;
  // The listener, its back-off and the graceful stop run here, one step at a time.
  net::strand<net::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  net::steady_timer backoff_timer;
  net::steady_timer stop_timer;
  std::chrono::milliseconds backoff{0};
  bool stopping = false;  // on accept_strand: the listener is closed for good
  std::chrono::steady_clock::time_point cap_logged{};
  std::chrono::steady_clock::time_point client_cap_logged{};
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};
  std::atomic<uint64_t> max_connections{0};
  bool passed_socket = false;
  std::thread warm_thread;

  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;  // the io_context stopped running
  bool started = false;
  bool finished = false;  // threads joined
  bool warmed = false;    // the instance has left "starting"
  std::condition_variable warmed_cv;
  std::optional<models::Error> fatal;
};

// Adopt serves on the listening socket `fd` that systemd passed.
models::Status Server::Impl::Adopt(int fd) {
  auto fail = [](const std::string& why) {
    return models::Fail(models::Error::Internal("listen on the socket passed by systemd: " + why));
  };
  int listening = 0;
  socklen_t len = sizeof(listening);
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof(addr);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
      (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
    return fail("descriptor 3 is not a listening TCP socket");
  }
  beast::error_code e;
  acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, e);
  if (e) return fail(LowerFirst(e.message()));
  passed_socket = true;
  port = acceptor.local_endpoint(e).port();
  return models::Ok();
}

models::Status Server::Impl::Bind() {
  if (const int fd = TakePassedSocket(); fd >= 0) return Adopt(fd);
  const std::string& listen = core.cfg.listen;
  auto fail = [&](const std::string& why) {
    return models::Fail(models::Error::Internal("listen tcp " + listen + ": " + why));
  };
  std::string why;
  auto hp = SplitHostPort(listen, why);
  if (!hp) return fail(why);
  auto& [host, service] = *hp;

  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  if (host.empty()) {
    // No host: every interface, IPv6 and IPv4 alike when the system has IPv6.
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve("::", service, tcp::resolver::passive, ec);
    if (ec) return fail("lookup port " + service + ": " + LowerFirst(ec.message()));
    candidates.push_back(results.begin()->endpoint());
    candidates.emplace_back(tcp::v4(), candidates.front().port());
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, service, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return fail("lookup " + host + ": " + LowerFirst(ec ? ec.message() : "no such host"));
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
  }

  std::string last;
  for (const tcp::endpoint& ep : candidates) {
    beast::error_code e;
    acceptor.open(ep.protocol(), e);
    if (e) {
      last = "socket: " + LowerFirst(e.message());
      continue;
    }
    acceptor.set_option(net::socket_base::reuse_address(true), e);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), e);
    }
    acceptor.bind(ep, e);
    if (e) {
      last = "bind: " + LowerFirst(e.message());
      acceptor.close(e);
      // Without a host, IPv4 is only the fallback for a system without IPv6, not for a
      // port that is taken.
      if (host.empty()) break;
      continue;
    }
    acceptor.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      last = "listen: " + LowerFirst(e.message());
      acceptor.close(e);
      continue;
    }
    port = acceptor.local_endpoint().port();
    return models::Ok();
  }
  return fail(last.empty() ? "no address to bind" : last);
}

void Server::Impl::DoAccept() {
  if (stopping) return;
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || stopping) return;  // the listener was closed
  if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
      ec == net::error::not_socket || ec == net::error::operation_not_supported ||
      ec == net::error::fault) {
    std::lock_guard lock(mu);
    fatal =
        models::Error::Internal("accept tcp " + core.cfg.listen + ": " + LowerFirst(ec.message()));
    ioc.stop();
    return;
  }
  if (ec) {
    // Out of descriptors or memory, or a connection aborted while queued: these pass, and
    // retrying at once would only spin.
    backoff = backoff.count() == 0
                  ? kFirstAcceptBackoff
                  : std::min<std::chrono::milliseconds>(2 * backoff, kMaxAcceptBackoff);
    base::Log("http: Accept error: " + ec.message() + "; retrying in " +
              std::to_string(backoff.count()) + "ms");
    backoff_timer.expires_after(backoff);
    backoff_timer.async_wait([this](beast::error_code e) {
      if (!e) DoAccept();
    });
    return;
  }
  backoff = std::chrono::milliseconds(0);
  beast::error_code peer_ec;
  const tcp::endpoint peer_end = socket.remote_endpoint(peer_ec);
  if (peer_ec) {  // gone already
    socket.close(peer_ec);
    return DoAccept();
  }
  std::string peer = ClientAddress(peer_end.address());
  std::string counted = CountedAddress(core.cfg.server, peer);
  // One client may not take the room of all others; its connections beyond its share are
  // refused before they could push anyone's idle connection out.
  if (!counted.empty() &&
      core.open.ClientCount(counted) >= core.cfg.server.max_connections_per_client) {
    RefuseOverClientLimit(socket, counted);
    return DoAccept();
  }
  // At the cap, a connection that only waits for its next request makes room first.
  if (core.open.size() >= max_connections.load(std::memory_order_relaxed) &&
      !core.open.EvictIdle()) {
    RefuseOverCap(socket);
    return DoAccept();
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), core.sessions)
      ->Start(std::move(peer), std::move(counted));
  DoAccept();
}

// RefuseOverCap closes a connection beyond the cap, when no idle one made room, at once. Leaving it
// in the kernel's queue instead would only move the wait there, and taking it would eat the
// descriptors kept for the requests of the connections already served.
void Server::Impl::RefuseOverCap(tcp::socket& socket) {
  beast::error_code ignored;
  socket.close(ignored);
  const auto now = std::chrono::steady_clock::now();
  if (cap_logged != std::chrono::steady_clock::time_point{} && now - cap_logged < kCapLogInterval) {
    return;  // a flood of them is logged once a minute
  }
  cap_logged = now;
  base::Log("http: " + std::to_string(max_connections.load()) +
            " connections are open, the most allowed; closing new ones until some end");
}

void Server::Impl::RefuseOverClientLimit(tcp::socket& socket, const std::string& client) {
  beast::error_code ignored;
  socket.close(ignored);
  const auto now = std::chrono::steady_clock::now();
  if (client_cap_logged != std::chrono::steady_clock::time_point{} &&
      now - client_cap_logged < kCapLogInterval) {
    return;  // a flood of them is logged once a minute
  }
  client_cap_logged = now;
  base::Log("http: " + client + " holds " +
            std::to_string(core.cfg.server.max_connections_per_client) +
            " connections, the most one client may; closing its new ones until some end");
}

void Server::Impl::BeginStop(std::chrono::seconds grace) {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  backoff_timer.cancel();
  if (grace.count() > 0) {
    stop_timer.expires_after(grace);
    stop_timer.async_wait([this, grace](beast::error_code ec) {
      if (ec) return;
      base::Log("http: " + std::to_string(core.open.size()) + " connection(s) still busy after " +
                std::to_string(grace.count()) + " s; closing them");
      ioc.stop();
    });
  }
  // Serving ends when the last connection has closed.
  core.open.StopAll([this] { ioc.stop(); });
}

// WarmUp loads the dataset, trying again while the database cannot be reached, then marks
// the instance ready (unless a stop signal came first).
void Server::Impl::WarmUp() {
  const auto began = std::chrono::steady_clock::now();
  models::Status loaded = core.api.Warm();
  while (!loaded && loaded.error().code == models::ErrorCode::kUnavailable) {
    std::unique_lock lock(mu);
    if (warmed_cv.wait_for(lock, kWarmRetry, [this] { return finished; })) return;
    lock.unlock();
    loaded = core.api.Warm();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - began)
                      .count();
  if (!loaded && loaded.error().code == models::ErrorCode::kNeedsOperator) {
    // Nothing this instance could serve until an operator mends the database and restarts
    // it: it stays "starting", so that a balancer sends its requests elsewhere.
    base::Log("meritbook not ready: the dataset cannot be loaded until an operator acts: " +
              loaded.error().message);
  } else {
    httpapi::Readiness starting = httpapi::Readiness::kStarting;
    core.api.CompareAndSetReadiness(starting, httpapi::Readiness::kReady);
    base::Log(loaded
                  ? "meritbook ready: dataset loaded in " + std::to_string(ms) + " ms"
                  : "meritbook ready: the dataset could not be loaded: " + loaded.error().message);
  }
  {
    std::lock_guard lock(mu);
    warmed = true;
  }
  warmed_cv.notify_all();
}

void Server::Impl::RunThread() {
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& e) {
      // One connection's failure must not take the others down; that connection is dropped.
      base::Log(std::string("http: ") + e.what());
    }
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  ended_cv.notify_all();
}

void Server::Impl::Finish() {
  warmed_cv.notify_all();  // `finished` is set: the warm-up stops retrying
  if (warm_thread.joinable()) warm_thread.join();
  ioc.stop();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  core.workers.join();  // handlers still running finish; their replies go nowhere
  core.open.Forget();   // the connections left go with the io_context, not through a stop
  beast::error_code ec;
  acceptor.close(ec);
  backoff_timer.cancel();
  stop_timer.cancel();
}

Server::Server(const config::Config& cfg) : impl_(std::make_unique<Impl>(cfg)) {
  impl_->core.api.SetReadiness(httpapi::Readiness::kStarting);
}

Server::~Server() { Stop(); }

models::Status Server::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return models::Fail(models::Error::Internal("server already started"));
    impl_->started = true;
  }
  // The file store's data directory is taken before the port, so that a second server on
  // it stops here instead of serving requests it could only answer with errors.
  models::Status s = impl_->core.api.store().Claim();
  if (s) s = impl_->Bind();
  if (!s) {
    std::lock_guard lock(impl_->mu);
    impl_->ended = true;
    impl_->fatal = s.error();
    return s;
  }
  impl_->max_connections =
      ConnectionCap(OpenFileLimit(), Core::WorkerCount(), impl_->core.cfg.server.max_connections);
  // Said before the warm-up can say the instance is ready.
  base::Log(impl_->passed_socket ? "meritbook listening on the socket passed by systemd (port " +
                                       std::to_string(impl_->port.load()) + ")"
                                 : "meritbook listening on " + impl_->core.cfg.listen);
  impl_->DoAccept();
  impl_->warm_thread = std::thread([this] { impl_->WarmUp(); });
  unsigned n = Impl::IoThreads();
  impl_->threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->RunThread(); });
  return models::Ok();
}

uint16_t Server::Port() const { return impl_->port.load(); }

bool Server::PassedSocket() const { return impl_->passed_socket; }

bool Server::WaitReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->warmed_cv.wait_for(lock, limit, [this] { return impl_->warmed; });
}

void Server::Drain() { impl_->core.api.SetReadiness(httpapi::Readiness::kDraining); }

uint64_t Server::MaxConnections() const { return impl_->max_connections.load(); }

void Server::StopGracefully(std::chrono::seconds grace) {
  net::post(impl_->accept_strand, [impl = impl_.get(), grace] { impl->BeginStop(grace); });
}

models::Status Server::Wait() {
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->started) return models::Fail(models::Error::Internal("server not started"));
    impl_->ended_cv.wait(lock, [this] { return impl_->ended; });
  }
  Stop();
  std::lock_guard lock(impl_->mu);
  if (impl_->fatal) return models::Fail(*impl_->fatal);
  return models::Ok();
}

models::Status Server::Run() {
  if (models::Status s = Start(); !s) return s;
  return Wait();
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->finished) return;
    impl_->finished = true;
  }
  impl_->Finish();
}

httpapi::API& Server::api() { return impl_->core.api; }

}  // namespace meritbook::server
