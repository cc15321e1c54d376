#include "server/session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "http/reply.h"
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
constexpr size_t kLingerBytes = 8u << 20;
constexpr size_t kLingerChunk = 64u << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// IsParseError tells whether `ec` is one of Beast's HTTP parse errors: the request is
// malformed, which is answered 400, rather than cut off.
bool IsParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

Session::Session(tcp::socket&& socket, const SessionContext& context)
    : stream_(std::move(socket)), context_(context) {}

Session::~Session() { EndRequest(); }

void Session::Start() {
  net::dispatch(stream_.get_executor(),
                beast::bind_front_handler(&Session::ReadHeader, shared_from_this()));
}

void Session::ReadHeader() {
  // Beast reads into whatever room the buffer has (512 bytes at the least), so the room
  // decides the size of each read. Between requests keep a modest buffer: a big header or
  // body must not pin a big one for the connection's life.
  if (buffer_.size() == 0 && buffer_.capacity() > kHeaderReadRoom) {
    buffer_.shrink_to_fit();
  }
  buffer_.reserve(kHeaderReadRoom);
  reader_.emplace();
  bhttp::async_read_header(stream_, buffer_, *reader_,
                           beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
}

void Session::OnHeader(beast::error_code ec, std::size_t) {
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
      base::Log(std::string("http: planning the body of ") + self->req_->target + ": " + e.what());
      plan.kind = BodyPlan::Kind::kRefuse;
      plan.refuse_status = 500;
    }
    net::post(self->stream_.get_executor(), [self, plan] { self->OnPlan(plan); });
  });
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
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/meritbook-body-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    base::Log("http: cannot store a request body: " + tmpl + ": " +
              beast::error_code(errno, beast::system_category()).message());
    return false;
  }
  spill_fd_.reset(fd);
  spill_path_ = tmpl;
  reader_->ToFile(spill_fd_.get(), limit);
  return true;
}

void Session::ContinueThenRead() {
  // A client that waits for "100 Continue" would otherwise pause before sending the body.
  if (version_ == 11 && base::EqualsIgnoreCase(req_->headers.Get("Expect"), "100-continue")) {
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
  bhttp::async_read(stream_, buffer_, *reader_,
                    beast::bind_front_handler(&Session::OnBody, shared_from_this()));
}

void Session::OnBody(beast::error_code ec, std::size_t) {
  if (ec == bhttp::error::body_limit) return TooLarge();
  if (reader_->write_failed()) {
    base::Log("http: cannot store a request body: " + spill_path_ + ": " + ec.message());
    return InternalError();
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Shutdown();
  if (IsParseError(ec)) return SendPlatformError(400, "400 Bad Request");
  if (ec) return Shutdown();
  if (spill_fd_) {
    spill_fd_.reset();  // the file is complete; the handler opens it by name
    req_->body_file = spill_path_;
  }
  Serve();
}

// Serve runs the CORS layer and the API on a worker (here, for a handler that never
// waits), then writes the reply here.
void Session::Serve() {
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
    base::Log(std::string("http: serving ") + req_->target + ": " + e.what());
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
  bool keep = keep_alive_ && !w.close;
  int status = (w.status >= 100 && w.status <= 999) ? w.status : 500;
  bool bodiless = status < 200 || status == 204 || status == 304;

  if (bodiless || head_only_) {
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>();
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
    auto res = std::make_shared<bhttp::response<bhttp::file_body>>();
    FillHeader(*res, w, status, keep);
    int fd = std::exchange(w.file->fd, -1);  // the body owns it from here
    ::lseek(fd, 0, SEEK_SET);
    beast::file_posix f;
    f.native_handle(fd);
    beast::error_code ec;
    res->body().reset(std::move(f), ec);
    if (ec) {
      Response err;
      http::WritePlainError(err, "Internal Server Error", 500);
      err.close = true;
      return SendReply(err);
    }
    res->prepare_payload();
    return Write(std::move(res));
  }
  if (w.shared_body) {
    // Sent from the shared rendering itself, kept alive until the write completes.
    auto res = std::make_shared<bhttp::response<bhttp::span_body<const char>>>();
    FillHeader(*res, w, status, keep);
    res->body() = {w.shared_body->data(), w.shared_body->size()};
    res->prepare_payload();
    shared_body_ = std::move(w.shared_body);
    return Write(std::move(res));
  }
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
  FillHeader(*res, w, status, keep);
  res->body() = std::move(w.body);
  res->prepare_payload();
  Write(std::move(res));
}

template <class Body>
void Session::Write(std::shared_ptr<bhttp::response<Body>> res) {
  bool close = res->need_eof();
  bhttp::response<Body>& msg = *res;
  res_ = std::move(res);  // keeps the message alive until the write completes
  bhttp::async_write(stream_, msg,
                     beast::bind_front_handler(&Session::OnWrite, shared_from_this(), close));
}

void Session::OnWrite(bool close, beast::error_code ec, std::size_t) {
  res_.reset();
  shared_body_.reset();
  EndRequest();
  if (ec) return Shutdown();
  if (close) return LingerClose();
  ReadHeader();
}

// EndRequest drops the request and removes its spilled body, if any.
void Session::EndRequest() {
  req_.reset();
  reply_.reset();
  reader_.reset();
  RemoveSpill();
}

void Session::RemoveSpill() {
  spill_fd_.reset();
  if (!spill_path_.empty()) {
    ::unlink(spill_path_.c_str());
    spill_path_.clear();
  }
}

void Session::LingerClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Shutdown();
  stream_.expires_after(kLingerTime);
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
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

}  // namespace meritbook::server
