#include "server/session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/posix.h"
#include "base/text.h"
#include "base/time_format.h"
#include "http/client_address.h"
#include "http/reply.h"
#include "server/access_log.h"
#include "server/header_rules.h"

namespace meritbook::server {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using http::Request;
using http::Response;
using httpapi::BodyPlan;

constexpr size_t kHeaderReadRoom = 16u << 10;
constexpr size_t kBodyReadRoom = 256u << 10;
// A connection closed after a reply keeps reading (and dropping) what the client still sends
// for a short while, so closing does not reset the connection before the client has read the
// reply. Both bounds keep a client that streams on from holding the connection.
constexpr auto kLingerTime = std::chrono::seconds(1);
// At a stop, how long a kept-alive connection waiting for its next request still takes one
// already on its way: answered (with "Connection: close") rather than cut off unanswered,
// which a proxy could not safely send elsewhere.
constexpr auto kStopGrace = std::chrono::milliseconds(250);
constexpr size_t kLingerBytes = 8u << 20;
constexpr size_t kLingerChunk = 64u << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A streamed body is pulled in pieces of at most this size: what one reply holds in the
// server beside what its source holds.
constexpr size_t kStreamPiece = 64u << 10;

// StreamBody is a Beast body that pulls its bytes from an http::BodySource. The serializer
// asks for the next piece only once the previous one is written, so a reply of any length
// holds one piece; with no size known in advance, it goes chunked (HTTP/1.1) or up to the
// connection's close (HTTP/1.0).
struct StreamBody {
  struct value_type {
    std::shared_ptr<http::BodySource> source;
    uint64_t* produced = nullptr;  // counts the bytes handed out, for the access log
  };

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& body)
        : body_(body), piece_(new char[kStreamPiece]) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      models::Result<size_t> n = body_.source->Read(piece_.get(), kStreamPiece);
      if (!n) {
        // The header is gone already: all that is left is to cut the reply off.
        base::Log("http: streaming a reply: " + n.error().message);
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      ec = {};
      if (*n == 0) return boost::none;
      if (body_.produced != nullptr) *body_.produced += *n;
      return std::make_pair(const_buffers_type(piece_.get(), *n), true);
    }

   private:
    const value_type& body_;
    std::unique_ptr<char[]> piece_;
  };
};

// IsParseError tells whether `ec` is one of Beast's HTTP parse errors: the request is
// malformed, which is answered 400, rather than cut off.
bool IsParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

std::string CountedAddress(const config::ServerSettings& limits, const std::string& peer) {
  if (limits.max_connections_per_client == 0) return "";
  if (!limits.trusted_proxies.empty()) {
    std::optional<base::IpAddress> a = base::IpAddress::Parse(peer);
    if (a && base::AnyContains(limits.trusted_proxies, *a)) return "";
  }
  return peer;
}

size_t SessionSet::size() const {
  std::lock_guard lock(mu_);
  return open_.size() - evicted_;
}

size_t SessionSet::ClientCount(const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = per_client_.find(client);
  return it == per_client_.end() ? 0 : it->second;
}

bool SessionSet::EvictIdle() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu_);
    while (!victim && !idle_.empty()) {
      Entry& e = open_.at(idle_.front());
      idle_.pop_front();
      e.idle = false;
      e.evicted = true;
      ++evicted_;
      // One whose last owner is gone is closing already: it makes room all the same.
      victim = e.weak.lock();
      if (!victim) return true;
    }
  }
  if (!victim) return false;
  victim->Evict();
  return true;
}

void SessionSet::Count(const std::string& client, int delta) {
  if (client.empty()) return;
  auto it = per_client_.try_emplace(client, 0).first;
  it->second += static_cast<size_t>(delta);
  if (it->second == 0) per_client_.erase(it);
}

bool SessionSet::Recount(Session* s, const std::string& client, uint64_t limit) {
  std::lock_guard lock(mu_);
  Entry& e = open_.at(s);
  if (e.client == client) return true;
  Count(e.client, -1);
  e.client.clear();
  if (!client.empty() && limit != 0) {
    auto it = per_client_.find(client);
    if (it != per_client_.end() && it->second >= limit) return false;
  }
  e.client = client;
  Count(e.client, 1);
  return true;
}

void SessionSet::Idle(Session* s) {
  std::lock_guard lock(mu_);
  Entry& e = open_.at(s);
  if (e.idle || e.evicted) return;
  e.idle = true;
  e.idle_at = idle_.insert(idle_.end(), s);
}

bool SessionSet::Busy(Session* s) {
  std::lock_guard lock(mu_);
  Entry& e = open_.at(s);
  if (e.idle) {
    idle_.erase(e.idle_at);
    e.idle = false;
  }
  return !e.evicted;
}

void SessionSet::StopAll(std::function<void()> on_empty) {
  std::vector<std::shared_ptr<Session>> sessions;
  bool none_open;
  {
    std::lock_guard lock(mu_);
    none_open = open_.empty();
    if (!none_open) {
      on_empty_ = std::move(on_empty);
      sessions.reserve(open_.size());
      for (const auto& [raw, entry] : open_) {
        // One whose last owner is gone is leaving the set right now, and calls on_empty_ if
        // it is the last.
        if (std::shared_ptr<Session> s = entry.weak.lock()) sessions.push_back(std::move(s));
      }
    }
  }
  if (none_open && on_empty) on_empty();
  for (const std::shared_ptr<Session>& s : sessions) s->Stop();
}

void SessionSet::Forget() {
  std::lock_guard lock(mu_);
  on_empty_ = nullptr;
}

void SessionSet::Add(Session* s, std::weak_ptr<Session> weak, std::string client) {
  std::lock_guard lock(mu_);
  Count(client, 1);
  Entry& e = open_[s];
  e.weak = std::move(weak);
  e.client = std::move(client);
}

void SessionSet::Remove(Session* s) {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(s); it != open_.end()) {
      Entry& e = it->second;
      Count(e.client, -1);
      if (e.idle) idle_.erase(e.idle_at);
      if (e.evicted) --evicted_;
      open_.erase(it);
    }
    if (open_.empty()) done = std::exchange(on_empty_, nullptr);
  }
  if (done) done();
}

Session::Session(tcp::socket&& socket, const SessionContext& context)
    : stream_(std::move(socket)),
      context_(context),
      timer_(stream_.get_executor()),
      deadlines_({.min_receive_rate = context.limits.min_receive_rate,
                  .grace = context.limits.min_receive_rate_grace}) {}

Session::~Session() {
  EndRequest();
  if (counted_) base::ProcessMetrics().open_connections.Add(-1);
  if (registered_) context_.open.Remove(this);
}

void Session::Start(std::string peer, std::string counted) {
  peer_ = std::move(peer);
  proxied_ = counted.empty() && context_.limits.max_connections_per_client != 0;
  context_.open.Add(this, weak_from_this(), std::move(counted));
  registered_ = true;
  if (context_.limits.metrics) {
    base::ProcessMetrics().open_connections.Add(1);
    counted_ = true;
  }
  net::dispatch(stream_.get_executor(),
                beast::bind_front_handler(&Session::WaitForRequest, shared_from_this()));
}

void Session::Stop() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->deadlines_.phase() == Phase::kRequest) self->Expect(Phase::kRequest, kStopGrace);
  });
}

void Session::Evict() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    // One whose next request has begun meanwhile finds out in OnRequestStart.
    if (self->deadlines_.phase() == Phase::kRequest) self->Shutdown();
  });
}

void Session::Expect(Phase phase, Clock::duration limit) {
  deadlines_.Enter(phase, limit, Clock::now());
  watching_send_ = false;
  sent_ = 0;
  // A wait pending for a later time is moved forward; one for an earlier time wakes first
  // and rearms then.
  if (deadlines_.due() < timer_expiry_) ArmTimer(deadlines_.due());
}

// WatchSend starts looking at the kernel's queue for the client every quarter of the send
// limit. The kernel wakes a writer only once a third of its send buffer is free, which a
// client that reads slowly may take longer than the limit to free; the queue shrinking shows
// that client taking the reply all the same. A quarter: a client that takes nothing more is
// dropped between one and one and a quarter limits after it last took a byte.
void Session::WatchSend() {
  if (watching_send_ || deadlines_.limit().count() <= 0) return;
  watching_send_ = true;
  taken_ = BytesTaken();
  const Clock::time_point look = Clock::now() + deadlines_.limit() / 4;
  if (look < timer_expiry_) ArmTimer(look);
}

void Session::LookAtSend() {
  const int64_t taken = BytesTaken();
  if (taken > taken_) deadlines_.Progress(Clock::now());
  taken_ = taken;
}

// BytesTaken counts the reply's bytes the client has acknowledged: those handed to the kernel
// less those still queued there (unsent or unacknowledged). It only grows while the reply is
// written.
int64_t Session::BytesTaken() {
  int queued = 0;
  if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0) return taken_;
  return sent_ - queued;
}

void Session::ArmTimer(Clock::time_point at) {
  timer_expiry_ = at;
  timer_.expires_at(at);
  // A weak owner: a pending wait must not keep a finished connection alive.
  timer_.async_wait(
      [weak = weak_from_this(), generation = ++timer_generation_](beast::error_code ec) {
        if (std::shared_ptr<Session> self = weak.lock()) self->OnTimer(generation, ec);
      });
}

void Session::OnTimer(unsigned generation, beast::error_code ec) {
  if (ec || generation != timer_generation_) return;  // superseded by a later ArmTimer
  timer_expiry_ = Clock::time_point::max();
  if (watching_send_) LookAtSend();
  const Clock::time_point due = deadlines_.due();
  if (due == Clock::time_point::max()) return;  // the phase now has no limit
  if (const auto now = Clock::now(); now < due) {
    // Progress moved the deadline on; a reply being watched is looked at again meanwhile.
    return ArmTimer(watching_send_ ? std::min(due, now + deadlines_.limit() / 4) : due);
  }
  deadlines_.Clear();
  if (deadlines_.phase() == Phase::kHeader) {
    // Part of a request is here: cancelling the read lets OnHeader answer 408 before closing.
    header_timed_out_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  // The read or write pending fails on the closed socket, and the connection ends.
  Shutdown();
}

void Session::WaitForRequest() {
  // A proxy's connection counts for a client only while it carries that client's request.
  if (proxied_ && !first_request_) context_.open.Recount(this, "", 0);
  if (buffer_.size() > 0) return ReadHeader();  // pipelined: that request has begun
  if (!first_request_) {
    context_.open.Idle(this);  // may be evicted to make room until its next request begins
    idle_ = true;
  }
  // The first request's whole header is due within header_timeout of the connection's
  // start; a later request may take idle_timeout to begin.
  Expect(Phase::kRequest, stopping_        ? kStopGrace
                          : first_request_ ? context_.limits.header_timeout
                                           : context_.limits.idle_timeout);
  // Beast reads into whatever room the buffer has (512 bytes at the least), so the room
  // decides the size of each read. Between requests keep a modest buffer: a big header or
  // body must not pin a big one for the connection's life.
  if (buffer_.capacity() > kHeaderReadRoom) buffer_.shrink_to_fit();
  buffer_.reserve(kHeaderReadRoom);
  stream_.async_read_some(buffer_.prepare(kHeaderReadRoom),
                          beast::bind_front_handler(&Session::OnRequestStart, shared_from_this()));
}

void Session::OnRequestStart(beast::error_code ec, std::size_t n) {
  // Closed by the client, or idle too long (kStopGrace once stopping): no request has begun,
  // so no reply. Bytes whose read completed after the connection was shut are never run,
  // since no reply could tell the client it was.
  if (ec || closed_) return Shutdown();
  if (std::exchange(idle_, false) && !context_.open.Busy(this)) return Shutdown();  // evicted
  buffer_.commit(n);
  ReadHeader();
}

void Session::ReadHeader() {
  if (context_.limits.access_log || context_.limits.metrics) began_ = Clock::now();
  deadlines_.BeginRequest(buffer_.size());
  if (first_request_) {
    // Still due by the deadline set when the connection began, or the rate's if earlier.
    deadlines_.EnterKeepingLimit(Phase::kHeader, Clock::now());
    if (deadlines_.due() < timer_expiry_) ArmTimer(deadlines_.due());
  } else {
    Expect(Phase::kHeader, context_.limits.header_timeout);
  }
  reader_.emplace();
  ParseHeader();
}

// ParseHeader parses what the buffer holds (the whole header, usually, with the request's
// first read) and reads on while the header is incomplete, a read at a time so that each
// counts towards the receive rate.
void Session::ParseHeader() {
  beast::error_code ec;
  buffer_.consume(reader_->put(buffer_.data(), ec));
  if (ec != bhttp::error::need_more) return OnHeader(ec, 0);
  stream_.async_read_some(buffer_.prepare(kHeaderReadRoom),
                          beast::bind_front_handler(&Session::OnHeaderSome, shared_from_this()));
}

void Session::OnHeaderSome(beast::error_code ec, std::size_t n) {
  // The header had begun: the client closing now cuts the request off.
  if (ec == net::error::eof) ec = bhttp::error::partial_message;
  if (ec) return OnHeader(ec, 0);
  buffer_.commit(n);
  deadlines_.Received(n, Clock::now());
  ParseHeader();
}

void Session::OnHeader(beast::error_code ec, std::size_t) {
  first_request_ = false;
  Expect(Phase::kWork, {});
  if (std::exchange(header_timed_out_, false) && ec == net::error::operation_aborted) {
    return SendPlatformError(408, "408 Request Timeout");
  }
  if (ec == bhttp::error::end_of_stream) return Shutdown();
  if (ec == bhttp::error::header_limit) {
    return SendPlatformError(431, "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::partial_message) return Shutdown();  // the client gave up
  if (IsParseError(ec)) return SendPlatformError(400, "400 Bad Request");
  if (ec) return Shutdown();

  version_ = reader_->version();
  keep_alive_ = reader_->keep_alive();
  head_only_ = reader_->verb() == bhttp::verb::head;
  std::optional<Request> r = Request::Parse(reader_->method(), reader_->target());
  if (!r) return SendPlatformError(400, "400 Bad Request");
  req_ = std::move(*r);
  req_->headers = reader_->TakeHeaders();
  req_->client = http::ClientAddress(peer_, req_->headers, context_.limits.trusted_proxies);
  if (!CountForClient()) return TooManyFromClient();
  if (int refuse = TransferCodingProblem(req_->headers, reader_->chunked()); refuse == 400) {
    return SendPlatformError(400, "400 Bad Request");
  } else if (refuse == 501) {
    return SendPlatformError(501, "501 Not Implemented");
  }

  if (reader_->is_done()) return Serve();  // no body to plan for
  if (IsPreflight(*req_)) {
    // Answered before routing, so the route's body rules do not apply; keep it in step.
    BodyPlan plan;
    plan.kind = BodyPlan::Kind::kMemory;
    plan.limit = http::kMaxMemoryBody;
    return OnPlan(plan);
  }
  if (!context_.api.PlanWaits(*req_)) return OnPlan(context_.api.PlanBody(*req_));
  // PlanBody may look a session token up in the store, which can wait for a save.
  net::post(context_.workers, [self = shared_from_this()] {
    BodyPlan plan;
    try {
      plan = self->context_.api.PlanBody(*self->req_);
    } catch (const std::exception& e) {
      base::Log("http: planning the body of " + RedactTarget(self->req_->target) + ": " + e.what());
      plan.kind = BodyPlan::Kind::kRefuse;
      plan.refuse_status = 500;
    }
    net::post(self->stream_.get_executor(), [self, plan] { self->OnPlan(plan); });
  });
}

// CountForClient counts a request that came through a trusted proxy for its client; false
// when that client already holds the most connections allowed. A forwarded address that is
// itself a trusted proxy's counts for nobody, as the proxy's own would.
bool Session::CountForClient() {
  if (!proxied_) return true;
  std::optional<base::IpAddress> a = base::IpAddress::Parse(req_->client);
  const bool exempt = !a || base::AnyContains(context_.limits.trusted_proxies, *a);
  return context_.open.Recount(this, exempt ? "" : req_->client,
                               context_.limits.max_connections_per_client);
}

void Session::OnPlan(const BodyPlan& plan) {
  switch (plan.kind) {
    case BodyPlan::Kind::kRefuse: {
      Response w;
      SetCorsHeaders(context_.origins, *req_, w);  // first, as the layer in front would
      if (plan.refuse_status == 500 && !plan.refusal) {
        http::WritePlainError(w, "Internal Server Error", 500);
      } else {
        context_.api.FillRefusal(w, *req_, plan);
      }
      w.close = true;  // the unread body is still on the wire
      return Send(std::move(w));
    }
    case BodyPlan::Kind::kMemory: {
      if (auto n = reader_->content_length(); n && *n > plan.limit) return TooLarge();
      reader_->ToMemory(&req_->body, plan.limit);
      return ContinueThenRead();
    }
    case BodyPlan::Kind::kSpill: {
      if (auto n = reader_->content_length(); n && plan.limit != 0 && *n > plan.limit) {
        return TooLarge();
      }
      if (!OpenSpill(plan.limit)) return InternalError();
      return ContinueThenRead();
    }
  }
}

// OpenSpill creates the temporary file that takes the body: private (mkstemp gives mode
// 0600), removed in EndRequest.
bool Session::OpenSpill(uint64_t limit) {
  base::FileResult<base::TempFile> file = base::TempFile::Create("meritbook-body-");
  if (!file) {
    base::Log("http: cannot store a request body: " + file.error().path + ": " +
              beast::error_code(file.error().err, beast::system_category()).message());
    return false;
  }
  spill_ = std::move(*file);
  reader_->ToFile(spill_.fd().get(), limit);
  return true;
}

void Session::ContinueThenRead() {
  // A client that waits for "100 Continue" would otherwise pause before sending the body.
  if (version_ == 11 && base::EqualsIgnoreCase(req_->headers.Get("Expect"), "100-continue")) {
    Expect(Phase::kSend, context_.limits.send_timeout);
    return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Shutdown();
                              self->ReadBody();
                            });
  }
  ReadBody();
}

void Session::ReadBody() {
  auto length = reader_->content_length_remaining();
  if (!length || *length > kHeaderReadRoom) buffer_.reserve(kBodyReadRoom);
  Expect(Phase::kBody, context_.limits.body_timeout);
  ReadBodySome();
}

// ReadBodySome reads the body a piece at a time, so that each piece restarts body_timeout:
// a slow upload that keeps coming is never cut, a stalled one is.
void Session::ReadBodySome() {
  bhttp::async_read_some(stream_, buffer_, *reader_,
                         beast::bind_front_handler(&Session::OnBodySome, shared_from_this()));
}

void Session::OnBodySome(beast::error_code ec, std::size_t n) {
  if (!ec && !reader_->is_done()) {
    deadlines_.Received(n, Clock::now());
    return ReadBodySome();
  }
  OnBody(ec);
}

void Session::OnBody(beast::error_code ec) {
  Expect(Phase::kWork, {});
  if (ec == bhttp::error::body_limit) return TooLarge();
  if (reader_->write_failed()) {
    base::Log("http: cannot store a request body: " + spill_.path() + ": " + ec.message());
    return InternalError();
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Shutdown();
  if (IsParseError(ec)) return SendPlatformError(400, "400 Bad Request");
  if (ec) return Shutdown();
  if (spill_.fd()) {
    spill_.fd().reset();  // the file is complete; the handler opens it by name
    req_->body_file = spill_.path();
  }
  Serve();
}

// Serve runs the CORS layer and the API on a worker (here, for a handler that never
// waits), then writes the reply here.
void Session::Serve() {
  // A request is run only on a connection that can still carry its answer.
  if (closed_) return;
  // A handler that never waits runs right here: the hand-off to a worker and back costs
  // more than such a handler does.
  if (!context_.api.ServeWaits(*req_)) return Send(Handle());
  net::post(context_.workers, [self = shared_from_this()] {
    self->reply_ = self->Handle();
    net::post(self->stream_.get_executor(), [self] { self->Send(std::move(*self->reply_)); });
  });
}

// Handle runs the CORS layer and the API for the current request.
Response Session::Handle() {
  Response w;
  try {
    context_.handler(w, *req_);
  } catch (const std::exception& e) {
    base::Log("http: serving " + RedactTarget(req_->target) + ": " + e.what());
    w = Response();
    http::WritePlainError(w, "Internal Server Error", 500);
    w.close = true;
  }
  // The handler is done with the body: drop a spilled one now rather than after the
  // reply, so a big upload's disk space is back before the client hears of it.
  RemoveSpill();
  return w;
}

void Session::TooLarge() {
  Response w;
  SetCorsHeaders(context_.origins, *req_, w);
  http::WritePlainError(w, "Request Entity Too Large", 413);
  w.close = true;
  Send(std::move(w));
}

// TooManyFromClient refuses a request from a client that holds the most connections allowed
// (through a proxy, which keeps its connection; so the reply, rather than a bare close).
void Session::TooManyFromClient() {
  Response w;
  SetCorsHeaders(context_.origins, *req_, w);
  http::WriteError(w, models::Error::Busy("Too many connections from this client"));
  w.close = true;
  Send(std::move(w));
}

void Session::InternalError() {
  Response w;
  if (req_) SetCorsHeaders(context_.origins, *req_, w);
  http::WritePlainError(w, "Internal Server Error", 500);
  w.close = true;
  Send(std::move(w));
}

// SendPlatformError answers a request that could not be read, and closes.
void Session::SendPlatformError(int status, std::string_view text) {
  version_ = 11;
  keep_alive_ = false;
  head_only_ = false;
  Response w;
  w.status = status;
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.body = text;
  w.close = true;
  Send(std::move(w));
}

template <class Message>
void Session::FillHeader(Message& res, const Response& w, int status, bool keep) {
  res.version(version_);
  res.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : w.headers.fields()) {
    if (!IsValidFieldName(name) || IsFramingField(name)) continue;
    res.insert(name, SafeFieldValue(value));
  }
  if (res.find(bhttp::field::date) == res.end()) {
    res.set(bhttp::field::date, base::HttpDate(std::time(nullptr)));
  }
  res.keep_alive(keep);
}

void Session::Send(Response w) {
  reply_.reset();
  try {
    SendReply(w);
  } catch (const std::exception& e) {
    // Beast refuses a header value over 64 KiB; nothing a handler should produce.
    base::Log(std::string("http: writing a reply: ") + e.what());
    Response err;
    http::WritePlainError(err, "Internal Server Error", 500);
    err.close = true;
    SendReply(err);
  }
}

void Session::SendReply(Response& w) {
  bool keep = keep_alive_ && !w.close && !stopping_;
  int status = (w.status >= 100 && w.status <= 999) ? w.status : 500;
  bool bodiless = status < 200 || status == 204 || status == 304;
  reply_status_ = status;
  reply_bytes_ = 0;

  // A body of unknown length ends with the connection under HTTP/1.0; and the reply to HEAD
  // has no length to announce for it, so it ends the connection too (the source goes unread).
  if (w.stream && (version_ < 11 || head_only_)) keep = false;
  if (bodiless || head_only_) {
    bhttp::response<bhttp::empty_body> res;
    FillHeader(res, w, status, keep);
    if (!bodiless && !w.stream) {
      uint64_t size = w.shared_body ? w.shared_body->size() : w.body.size();
      struct stat st;
      if (w.file && ::fstat(w.file->fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
      res.content_length(size);
    }
    return Write(std::move(res));
  }
  if (w.file) {
    bhttp::response<bhttp::file_body> res;
    FillHeader(res, w, status, keep);
    int fd = std::exchange(w.file->fd, -1);  // the body owns it from here
    ::lseek(fd, 0, SEEK_SET);
    beast::file_posix f;
    f.native_handle(fd);
    beast::error_code ec;
    res.body().reset(std::move(f), ec);
    if (ec) {
      Response err;
      http::WritePlainError(err, "Internal Server Error", 500);
      err.close = true;
      return SendReply(err);
    }
    reply_bytes_ = res.body().size();
    res.prepare_payload();
    return Write(std::move(res));
  }
  if (w.stream) {
    bhttp::response<StreamBody> res;
    FillHeader(res, w, status, keep);
    res.body().source = std::move(w.stream);
    res.body().produced = &reply_bytes_;
    res.prepare_payload();
    return Write(std::move(res));
  }
  if (w.shared_body) {
    // Sent from the shared rendering itself, kept alive until the write completes.
    bhttp::response<bhttp::span_body<const char>> res;
    FillHeader(res, w, status, keep);
    res.body() = {w.shared_body->data(), w.shared_body->size()};
    reply_bytes_ = w.shared_body->size();
    res.prepare_payload();
    shared_body_ = std::move(w.shared_body);
    return Write(std::move(res));
  }
  bhttp::response<bhttp::string_body> res;
  FillHeader(res, w, status, keep);
  res.body() = std::move(w.body);
  reply_bytes_ = res.body().size();
  res.prepare_payload();
  Write(std::move(res));
}

// Outgoing is a reply being written: the message and the serializer that walks it, together
// on the heap so the serializer's reference to the message stays valid.
template <class Body>
struct Session::Outgoing {
  explicit Outgoing(bhttp::response<Body>&& m) : msg(std::move(m)), sr(msg) {}
  bhttp::response<Body> msg;
  bhttp::response_serializer<Body> sr;
};

template <class Body>
void Session::Write(bhttp::response<Body>&& res) {
  const bool close = res.need_eof();
  Expect(Phase::kSend, context_.limits.send_timeout);
  WriteSome(std::make_shared<Outgoing<Body>>(std::move(res)), close);
}

// WriteSome writes the reply a piece at a time, so that each piece the client takes restarts
// send_timeout: a slow download that keeps reading is never cut, a stalled one is.
template <class Body>
void Session::WriteSome(std::shared_ptr<Outgoing<Body>> out, bool close) {
  bhttp::response_serializer<Body>& sr = out->sr;
  bhttp::async_write_some(stream_, sr,
                          [self = shared_from_this(), out = std::move(out), close](
                              beast::error_code ec, std::size_t n) mutable {
                            if (!ec && !out->sr.is_done()) {
                              self->sent_ += static_cast<int64_t>(n);
                              self->deadlines_.Progress(Clock::now());
                              self->WatchSend();
                              return self->WriteSome(std::move(out), close);
                            }
                            out.reset();  // closes a file body before the next request starts
                            self->OnWrite(close, ec);
                          });
}

void Session::OnWrite(bool close, beast::error_code ec) {
  shared_body_.reset();
  if (context_.limits.access_log || context_.limits.metrics) Account(!ec);
  EndRequest();
  if (ec) return Shutdown();
  if (close) return LingerClose();
  WaitForRequest();
}

void Session::Account(bool sent) {
  const Clock::duration took = Clock::now() - began_;
  // A request refused before its header was whole has no parsed request; what the reader
  // got of its request line is all there is to tell.
  std::string_view method, target, path;
  if (req_) {
    method = req_->method;
    target = req_->target;
    path = req_->path;
  } else if (reader_) {
    method = reader_->method();
    target = reader_->target();
  }
  if (context_.limits.metrics) {
    base::Metrics& m = base::ProcessMetrics();
    m.requests[httpapi::RouteSlot(path)].Add(reply_status_);
    m.request_seconds.Observe(took);
  }
  if (context_.limits.access_log) {
    base::Log(AccessLine({.client = req_ ? std::string_view(req_->client) : std::string_view(peer_),
                          .method = method,
                          .target = target,
                          .status = reply_status_,
                          .body_bytes = sent ? std::optional<uint64_t>(reply_bytes_) : std::nullopt,
                          .took = took}));
  }
}

// EndRequest drops the request and removes its spilled body, if any.
void Session::EndRequest() {
  req_.reset();
  reply_.reset();
  reader_.reset();
  RemoveSpill();
}

void Session::RemoveSpill() { spill_.Remove(); }

void Session::LingerClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Shutdown();
  Expect(Phase::kLinger, kLingerTime);
  buffer_.consume(buffer_.size());
  Drain();
}

void Session::Drain() {
  stream_.async_read_some(buffer_.prepare(kLingerChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) return self->Shutdown();
                            self->Drain();
                          });
}

void Session::Shutdown() {
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  deadlines_.Clear();
  timer_.cancel();
}

}  // namespace meritbook::server
