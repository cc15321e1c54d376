#include "server/server.h"

// g++ 12 needs <utility> ahead of Asio/Beast.
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/posix.h"
#include "httpapi/reply.h"
#include "server/cors.h"

namespace meritbook::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using httpapi::BodyPlan;
using httpapi::Request;
using httpapi::Response;

constexpr uint32_t kHeaderLimit = 1u << 20;
constexpr size_t kHeaderReadRoom = 16u << 10;
constexpr size_t kBodyReadRoom = 256u << 10;
// A connection closed after a reply keeps reading (and dropping) what the client still sends
// for a short while, so closing does not reset the connection before the client has read the
// reply. Both bounds keep a client that streams on from holding the connection.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 8u << 20;
constexpr size_t kLingerChunk = 64u << 10;
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// LowerFirst: system texts read "Address already in use"; our messages are lower-case.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Std(beast::string_view s) { return {s.data(), s.size()}; }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// SafeFieldValue: a line break in a header value would let its text start a header of its
// own; like other servers, write such characters as blanks.
std::string SafeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Framing is the server's business: a handler's own values for these are dropped.
bool IsFramingField(std::string_view name) {
  return IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") ||
         IEquals(name, "Connection");
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// TransferCodingProblem: where a request ends is known only from Content-Length or a final
// "chunked" coding. Any other transfer coding is refused, so that this server and a proxy in
// front of it never disagree about where one request ends and the next begins (request
// smuggling). Returns the status to refuse with, or 0.
int TransferCodingProblem(const httpapi::Headers& headers, bool chunked) {
  bool present = false;
  bool other = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!IEquals(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (!coding.empty() && !IEquals(coding, "chunked")) other = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return 0;
  if (!chunked) return 400;  // the body's length cannot be determined
  return other ? 501 : 0;    // a coding this server does not decode
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Shared by every connection; lives as long as the Server.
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
};

// RequestReader parses one request: the header into a Request's fields, then the body into
// memory or into a file, whichever the route asked for. Beast's own message type is not used
// for requests because its fields cannot hold a value over 64 KiB, while the header as a whole
// may take up to 1 MiB.
class RequestReader : public http::basic_parser<true> {
 public:
  RequestReader() {
    header_limit(kHeaderLimit);
    // The body's limit is checked here, by the sink; Beast's own check runs only against a
    // declared length, before the route is known.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // ToMemory sends the body to `out`, refusing it (error::body_limit) past `limit` bytes.
  void ToMemory(std::string* out, uint64_t limit) {
    mem_ = out;
    limit_ = limit;
  }
  // ToFile sends the body to the open descriptor `fd` (not owned), refusing it
  // (error::body_limit) past `limit` bytes; 0 means no limit.
  void ToFile(int fd, uint64_t limit) {
    fd_ = fd;
    limit_ = limit;
  }

  std::string method;
  std::string target;
  unsigned version = 11;
  http::verb verb = http::verb::unknown;
  httpapi::Headers headers;
  bool write_failed = false;  // the file sink could not write

 private:
  void on_request_impl(http::verb v, beast::string_view method_str, beast::string_view t, int ver,
                       beast::error_code&) override {
    verb = v;
    method.assign(method_str.data(), method_str.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(ver);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers.Add(Std(name), Std(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override {
    if (mem_ == nullptr && fd_ < 0) {
      ec = http::error::unexpected_body;  // no sink chosen: a programming error
      return;
    }
    // Nothing is reserved from the declared length, which a client may announce and never
    // send: the body takes memory as its bytes arrive, growing geometrically (Take).
    if ((mem_ != nullptr || limit_ != 0) && length && *length > limit_) {
      ec = http::error::body_limit;
    }
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view body, beast::error_code& ec) {
    if (mem_ != nullptr) {
      if (body.size() > limit_ - mem_->size()) {
        ec = http::error::body_limit;
        return 0;
      }
      mem_->append(body.data(), body.size());
      return body.size();
    }
    if (limit_ != 0 && body.size() > limit_ - written_) {
      ec = http::error::body_limit;
      return 0;
    }
    if (base::WriteAll(fd_, body.data(), body.size()) != 0) {
      ec = beast::error_code(errno, beast::system_category());
      write_failed = true;
      return 0;
    }
    written_ += body.size();
    return body.size();
  }

  std::string* mem_ = nullptr;
  uint64_t limit_ = 0;
  uint64_t written_ = 0;  // to the file
  int fd_ = -1;
};

// Session: one connection. Every step runs on the connection's strand, except the API calls
// (PlanBody, the handler), which run on the worker pool while the connection waits.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Core& core) : stream_(std::move(socket)), core_(core) {}
  ~Session() { EndRequest(); }

  void Start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::ReadHeader, shared_from_this()));
  }

 private:
  void ReadHeader() {
    // Beast reads into whatever room the buffer has (512 bytes at the least), so the room
    // decides the size of each read. Between requests keep a modest buffer: a big header or
    // body must not pin a big one for the connection's life.
    if (buffer_.size() == 0 && buffer_.capacity() > kHeaderReadRoom) {
      buffer_.shrink_to_fit();
    }
    buffer_.reserve(kHeaderReadRoom);
    reader_.emplace();
    http::async_read_header(stream_, buffer_, *reader_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return Shutdown();
    if (ec == http::error::header_limit) {
      return SendPlatformError(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::partial_message) return Shutdown();  // the client gave up
    if (IsParseError(ec)) return SendPlatformError(400, "400 Bad Request");
    if (ec) return Shutdown();

    version_ = reader_->version;
    keep_alive_ = reader_->keep_alive();
    head_only_ = reader_->verb == http::verb::head;
    std::optional<Request> r = Request::Parse(reader_->method, reader_->target);
    if (!r) return SendPlatformError(400, "400 Bad Request");
    req_ = std::move(*r);
    req_->headers = std::move(reader_->headers);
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
      plan.limit = httpapi::kMaxMemoryBody;
      return OnPlan(plan);
    }
    if (!core_.api.PlanWaits(*req_)) return OnPlan(core_.api.PlanBody(*req_));
    // PlanBody may look a session token up in the store, which can wait for a save.
    net::post(core_.workers, [self = shared_from_this()] {
      BodyPlan plan;
      try {
        plan = self->core_.api.PlanBody(*self->req_);
      } catch (const std::exception& e) {
        base::Log(std::string("http: planning the body of ") + self->req_->target + ": " +
                  e.what());
        plan.kind = BodyPlan::Kind::kRefuse;
        plan.refuse_status = 500;
      }
      net::post(self->stream_.get_executor(), [self, plan] { self->OnPlan(plan); });
    });
  }

  void OnPlan(const BodyPlan& plan) {
    switch (plan.kind) {
      case BodyPlan::Kind::kRefuse: {
        Response w;
        SetCorsHeaders(core_.origins, *req_, w);  // first, as the layer in front would
        if (plan.refuse_status == 500 && !plan.refusal) {
          httpapi::WritePlainError(w, "Internal Server Error", 500);
        } else {
          core_.api.FillRefusal(w, *req_, plan);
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
  bool OpenSpill(uint64_t limit) {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/meritbook-body-XXXXXX";
    spill_fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (spill_fd_ < 0) {
      base::Log("http: cannot store a request body: " + tmpl + ": " +
                beast::error_code(errno, beast::system_category()).message());
      return false;
    }
    spill_path_ = tmpl;
    reader_->ToFile(spill_fd_, limit);
    return true;
  }

  void ContinueThenRead() {
    // A client that waits for "100 Continue" would otherwise pause before sending the body.
    if (version_ == 11 && IEquals(req_->headers.Get("Expect"), "100-continue")) {
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->Shutdown();
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  void ReadBody() {
    auto length = reader_->content_length_remaining();
    if (!length || *length > kHeaderReadRoom) buffer_.reserve(kBodyReadRoom);
    http::async_read(stream_, buffer_, *reader_,
                     beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return TooLarge();
    if (reader_->write_failed) {
      base::Log("http: cannot store a request body: " + spill_path_ + ": " + ec.message());
      return InternalError();
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Shutdown();
    if (IsParseError(ec)) return SendPlatformError(400, "400 Bad Request");
    if (ec) return Shutdown();
    if (spill_fd_ >= 0) {
      ::close(spill_fd_);
      spill_fd_ = -1;
      req_->body_file = spill_path_;
    }
    Serve();
  }

  // Serve runs the CORS layer and the API on a worker (here, for a handler that never
  // waits), then writes the reply here.
  void Serve() {
    // A handler that never waits runs right here: the hand-off to a worker and back costs
    // more than such a handler does.
    if (!core_.api.ServeWaits(*req_)) return Send(Handle());
    net::post(core_.workers, [self = shared_from_this()] {
      self->reply_ = self->Handle();
      net::post(self->stream_.get_executor(), [self] { self->Send(std::move(*self->reply_)); });
    });
  }

  // Handle runs the CORS layer and the API for the current request.
  Response Handle() {
    Response w;
    try {
      core_.handler(w, *req_);
    } catch (const std::exception& e) {
      base::Log(std::string("http: serving ") + req_->target + ": " + e.what());
      w = Response();
      httpapi::WritePlainError(w, "Internal Server Error", 500);
      w.close = true;
    }
    // The handler is done with the body: drop a spilled one now rather than after the
    // reply, so a big upload's disk space is back before the client hears of it.
    RemoveSpill();
    return w;
  }

  void TooLarge() {
    Response w;
    SetCorsHeaders(core_.origins, *req_, w);
    httpapi::WritePlainError(w, "Request Entity Too Large", 413);
    w.close = true;
    Send(std::move(w));
  }

  void InternalError() {
    Response w;
    if (req_) SetCorsHeaders(core_.origins, *req_, w);
    httpapi::WritePlainError(w, "Internal Server Error", 500);
    w.close = true;
    Send(std::move(w));
  }

  // SendPlatformError answers a request that could not be read, and closes.
  void SendPlatformError(int status, std::string_view text) {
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
  void FillHeader(Message& res, const Response& w, int status, bool keep) {
    res.version(version_);
    res.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : w.headers.fields()) {
      if (!ValidFieldName(name) || IsFramingField(name)) continue;
      res.insert(name, SafeFieldValue(value));
    }
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
    res.keep_alive(keep);
  }

  void Send(Response w) {
    reply_.reset();
    try {
      SendReply(w);
    } catch (const std::exception& e) {
      // Beast refuses a header value over 64 KiB; nothing a handler should produce.
      base::Log(std::string("http: writing a reply: ") + e.what());
      Response err;
      httpapi::WritePlainError(err, "Internal Server Error", 500);
      err.close = true;
      SendReply(err);
    }
  }

  void SendReply(Response& w) {
    bool keep = keep_alive_ && !w.close;
    int status = (w.status >= 100 && w.status <= 999) ? w.status : 500;
    bool bodiless = status < 200 || status == 204 || status == 304;

    if (bodiless || head_only_) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      FillHeader(*res, w, status, keep);
      if (!bodiless) {
        uint64_t size = w.shared_body ? w.shared_body->size() : w.body.size();
        struct stat st;
        if (w.file && ::fstat(w.file->fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
        res->content_length(size);
      }
      return Write(std::move(res));
    }
    if (w.file) {
      auto res = std::make_shared<http::response<http::file_body>>();
      FillHeader(*res, w, status, keep);
      int fd = std::exchange(w.file->fd, -1);  // the body owns it from here
      ::lseek(fd, 0, SEEK_SET);
      beast::file_posix f;
      f.native_handle(fd);
      beast::error_code ec;
      res->body().reset(std::move(f), ec);
      if (ec) {
        Response err;
        httpapi::WritePlainError(err, "Internal Server Error", 500);
        err.close = true;
        return SendReply(err);
      }
      res->prepare_payload();
      return Write(std::move(res));
    }
    if (w.shared_body) {
      // Sent from the shared rendering itself, kept alive until the write completes.
      auto res = std::make_shared<http::response<http::span_body<const char>>>();
      FillHeader(*res, w, status, keep);
      res->body() = {w.shared_body->data(), w.shared_body->size()};
      res->prepare_payload();
      shared_body_ = std::move(w.shared_body);
      return Write(std::move(res));
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    FillHeader(*res, w, status, keep);
    res->body() = std::move(w.body);
    res->prepare_payload();
    Write(std::move(res));
  }

  template <class Body>
  void Write(std::shared_ptr<http::response<Body>> res) {
    bool close = res->need_eof();
    http::response<Body>& msg = *res;
    res_ = std::move(res);  // keeps the message alive until the write completes
    http::async_write(stream_, msg,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this(), close));
  }

  void OnWrite(bool close, beast::error_code ec, std::size_t) {
    res_.reset();
    shared_body_.reset();
    EndRequest();
    if (ec) return Shutdown();
    if (close) return LingerClose();
    ReadHeader();
  }

  // EndRequest drops the request and removes its spilled body, if any.
  void EndRequest() {
    req_.reset();
    reply_.reset();
    reader_.reset();
    RemoveSpill();
  }

  void RemoveSpill() {
    if (spill_fd_ >= 0) {
      ::close(spill_fd_);
      spill_fd_ = -1;
    }
    if (!spill_path_.empty()) {
      ::unlink(spill_path_.c_str());
      spill_path_.clear();
    }
  }

  void LingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Shutdown();
    stream_.expires_after(kLingerTime);
    buffer_.consume(buffer_.size());
    Drain();
  }

  void Drain() {
    stream_.async_read_some(buffer_.prepare(kLingerChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Shutdown();
                              self->Drain();
                            });
  }

  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Core& core_;
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  int spill_fd_ = -1;
  std::string spill_path_;
  std::optional<Request> req_;
  std::optional<Response> reply_;  // handed from the worker to the strand
  std::shared_ptr<void> res_;
  std::shared_ptr<const std::string> shared_body_;  // the body res_ points into, if shared
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_only_ = false;
  size_t drained_ = 0;
};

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
      : core(cfg), ioc(static_cast<int>(IoThreads())), acceptor(ioc), backoff_timer(ioc) {}

  static unsigned IoThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

  models::Status Bind();
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void RunThread();
  void Finish();

  // Destroyed in reverse: the io_context goes before the Core, so connections it still holds
  // never outlive the API they call.
  Core core;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer backoff_timer;
  std::chrono::milliseconds backoff{0};
  std::vector<std::thread> threads;
  std::atomic<uint16_t> port{0};

  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;  // the io_context stopped running
  bool started = false;
  bool finished = false;  // threads joined
  std::optional<models::Error> fatal;
};

models::Status Server::Impl::Bind() {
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
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;  // the listener was closed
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
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), core)->Start();
  DoAccept();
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
  ioc.stop();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  core.workers.join();  // handlers still running finish; their replies go nowhere
  beast::error_code ec;
  acceptor.close(ec);
  backoff_timer.cancel();
}

Server::Server(const config::Config& cfg) : impl_(std::make_unique<Impl>(cfg)) {}

Server::~Server() { Stop(); }

models::Status Server::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return models::Fail(models::Error::Internal("server already started"));
    impl_->started = true;
  }
  if (models::Status s = impl_->Bind(); !s) {
    std::lock_guard lock(impl_->mu);
    impl_->ended = true;
    impl_->fatal = s.error();
    return s;
  }
  impl_->DoAccept();
  unsigned n = Impl::IoThreads();
  impl_->threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->RunThread(); });
  return models::Ok();
}

uint16_t Server::Port() const { return impl_->port.load(); }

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
