// session.h: one HTTP/1.1 connection: it reads requests one after another, has the API plan
// and serve each, and writes the replies, until either side closes.
//
//   SessionContext context{api, origins, handler, workers, cfg.server, open};  // one per server
//   ...
//   const std::string counted = CountedAddress(cfg.server, peer);
//   if (!counted.empty() && open.ClientCount(counted) >= cfg.server.max_connections_per_client)
//     ... refuse ...
//   if (open.size() >= cap && !open.EvictIdle()) ... refuse ...
//   std::make_shared<Session>(std::move(socket), context)->Start(peer, counted);
//   ...
//   open.StopAll([] { ... every connection has closed ... });   // a graceful stop
//
// Each step a connection waits for has its own time limit (config::ServerSettings): the
// first byte of a request, its whole header, each piece of its body, each piece of the reply.
// Beside those, a request's header and body together must arrive at min_receive_rate on
// average once min_receive_rate_grace of receiving them has passed, so a client that sends
// a byte now and then cannot hold a connection for long. A connection that runs out of time
// is closed; one still reading its request header gets "408 Request Timeout" first.
//
// Thread-safety: Start is called once, by the accept loop; from then on the Session drives
// itself. Every step runs on the connection's strand, except the API calls that may wait for
// the store (PlanBody, the handler), which run on the worker pool while the connection waits.
// SessionSet is thread-safe.
#pragma once

// g++ 12 needs <utility> ahead of Asio/Beast.
#include <utility>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include "base/file.h"
#include "config/config.h"
#include "http/message.h"
#include "httpapi/api.h"
#include "server/cors.h"
#include "server/deadlines.h"
#include "server/request_reader.h"

namespace meritbook::server {

class Session;

// CountedAddress is the address a connection from `peer` counts for against
// max_connections_per_client: the peer's own, or "" when there is no such limit or the peer
// is a trusted proxy (whose requests count for their forwarded clients instead).
std::string CountedAddress(const config::ServerSettings& limits, const std::string& peer);

// SessionSet is the set of open connections: the server counts them against its caps and
// reaches each one to stop it. Sessions enter it in Start and leave it when destroyed.
class SessionSet {
 public:
  // size is the number of open connections, less those already told to make room.
  size_t size() const;

  // ClientCount is the number of open connections that count for `client`.
  size_t ClientCount(const std::string& client) const;

  // EvictIdle closes the kept-alive connection that has waited longest for its next request,
  // making room for a new one; false when no connection waits so. The one chosen no longer
  // counts in size().
  bool EvictIdle();

  // StopAll asks every open connection to finish the request it is serving, if any, and
  // close (Session::Stop); `on_empty` runs once, on whichever thread closes the last one (at
  // once, here, when none is open). Connections opened later are the caller's to refuse.
  void StopAll(std::function<void()> on_empty);

  // Forget drops the callback given to StopAll, so that it never runs from here on.
  void Forget();

 private:
  friend class Session;
  void Add(Session* s, std::weak_ptr<Session> weak, std::string client);
  void Remove(Session* s);
  // Recount counts `s` for `client` instead ("": for nobody); false, leaving it counted for
  // nobody, when `client` already has `limit` connections.
  bool Recount(Session* s, const std::string& client, uint64_t limit);
  // Idle: `s` waits for its next request and may be evicted. Busy: its next request has
  // begun; false when it was evicted meanwhile, and must close.
  void Idle(Session* s);
  bool Busy(Session* s);

  struct Entry {
    std::weak_ptr<Session> weak;
    std::string client;  // counted for; "" for nobody
    bool idle = false;
    bool evicted = false;
    std::list<Session*>::iterator idle_at;  // in idle_, while idle
  };
  void Count(const std::string& client, int delta);

  mutable std::mutex mu_;
  std::unordered_map<Session*, Entry> open_;
  std::list<Session*> idle_;  // the connections waiting for a next request, longest first
  size_t evicted_ = 0;        // of open_, told to close
  std::unordered_map<std::string, size_t> per_client_;
  std::function<void()> on_empty_;
};

// SessionContext is what every connection shares: the API, the allowed origins, the handler
// that puts the cross-origin layer in front of the API, the pool that runs handlers that may
// wait, the time limits and the set of open connections. Its owner keeps them all alive, and
// the pool running, for as long as any Session.
struct SessionContext {
  httpapi::API& api;
  const OriginSet& origins;
  const Handler& handler;
  boost::asio::thread_pool& workers;
  const config::ServerSettings& limits;
  SessionSet& open;
};

// Session is one connection; it keeps itself alive (shared_from_this) while a step of it is
// pending, and closes its socket when it ends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket&& socket, const SessionContext& context);
  // Drops the request in progress, removes its spilled body, if any, and leaves the set of
  // open connections.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Start joins the set of open connections, counted for `counted` (CountedAddress), and
  // begins waiting for the first request, on the connection's strand. `peer` is the peer's
  // address as server::ClientAddress writes it.
  void Start(std::string peer, std::string counted);

  // Stop ends the connection once the request it serves, if any, is answered (the reply says
  // "Connection: close"); a connection waiting for a request closes at once. Any thread.
  void Stop();

 private:
  friend class SessionSet;
  // Evict closes a connection that SessionSet::EvictIdle chose. Any thread.
  void Evict();

  using Clock = std::chrono::steady_clock;

  using Phase = Deadlines::Phase;

  // Expect enters a phase with `limit` from now (zero: none). The one timer wakes at the
  // earliest deadline it was armed for and rearms itself when progress has moved the
  // deadline on, so a step costs a clock reading rather than a timer operation.
  void Expect(Phase phase, Clock::duration limit);
  void ArmTimer(Clock::time_point at);
  void OnTimer(unsigned generation, boost::beast::error_code ec);
  // While a reply takes more than one write, the client's progress is also read from the
  // kernel's queue (WatchSend, LookAtSend): see WatchSend.
  void WatchSend();
  void LookAtSend();
  int64_t BytesTaken();

  // The steps of one request, in order.
  void WaitForRequest();
  void OnRequestStart(boost::beast::error_code ec, std::size_t n);
  void ReadHeader();
  void ParseHeader();
  void OnHeaderSome(boost::beast::error_code ec, std::size_t n);
  void OnHeader(boost::beast::error_code ec, std::size_t);
  bool CountForClient();
  void OnPlan(const httpapi::BodyPlan& plan);
  bool OpenSpill(uint64_t limit);
  void ContinueThenRead();
  void ReadBody();
  void ReadBodySome();
  void OnBodySome(boost::beast::error_code ec, std::size_t n);
  void OnBody(boost::beast::error_code ec);
  void Serve();
  http::Response Handle();

  // The replies the session makes itself.
  void TooLarge();
  void TooManyFromClient();
  void InternalError();
  void SendPlatformError(int status, std::string_view text);

  // Writing the reply.
  void Send(http::Response w);
  void SendReply(http::Response& w);
  template <class Message>
  void FillHeader(Message& res, const http::Response& w, int status, bool keep);
  template <class Body>
  struct Outgoing;
  template <class Body>
  void Write(boost::beast::http::response<Body>&& res);
  template <class Body>
  void WriteSome(std::shared_ptr<Outgoing<Body>> out, bool close);
  void OnWrite(bool close, boost::beast::error_code ec);

  // Account counts the request just answered and writes its access log line, as the
  // configuration asks; `sent` tells whether the whole reply went out.
  void Account(bool sent);

  // Ending a request, then the connection.
  void EndRequest();
  void RemoveSpill();
  void LingerClose();
  void Drain();
  void Shutdown();

  boost::beast::tcp_stream stream_;
  const SessionContext& context_;
  boost::asio::steady_timer timer_;
  Deadlines deadlines_;
  Clock::time_point timer_expiry_ = Clock::time_point::max();  // of the wait pending, if any
  unsigned timer_generation_ = 0;  // tells a superseded wait's wake-up from the current one
  bool watching_send_ = false;
  int64_t sent_ = 0;   // bytes of the reply handed to the kernel
  int64_t taken_ = 0;  // of those, the client had taken at the last look
  bool first_request_ = true;
  bool header_timed_out_ = false;
  bool stopping_ = false;
  bool closed_ = false;      // Shutdown has closed the socket: nothing more is run or sent
  bool registered_ = false;  // in context_.open
  bool idle_ = false;        // marked idle in context_.open
  bool proxied_ = false;     // from a trusted proxy: each request counts for its client
  boost::beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  // The file taking a spilled body; its descriptor is held while the body is written.
  base::TempFile spill_;
  std::optional<http::Request> req_;
  std::optional<http::Response> reply_;             // handed from the worker to the strand
  std::shared_ptr<const std::string> shared_body_;  // the body the reply points into, if shared
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_only_ = false;
  size_t drained_ = 0;
  // What Account reports of the current request.
  Clock::time_point began_{};  // its first byte
  int reply_status_ = 0;
  uint64_t reply_bytes_ = 0;  // of the reply's body
  std::string peer_;          // the peer's address
  bool counted_ = false;      // in the open connections of the metrics
};

}  // namespace meritbook::server
