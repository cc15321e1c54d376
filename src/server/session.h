// session.h: one HTTP/1.1 connection: it reads requests one after another, has the API plan
// and serve each, and writes the replies, until either side closes.
//
//   SessionContext context{api, origins, handler, workers};   // one for the whole server
//   ...
//   std::make_shared<Session>(std::move(socket), context)->Start();
//
// Thread-safety: Start is called once, by the accept loop; from then on the Session drives
// itself. Every step runs on the connection's strand, except the API calls that may wait for
// the store (PlanBody, the handler), which run on the worker pool while the connection waits.
#pragma once

// g++ 12 needs <utility> ahead of Asio/Beast.
#include <utility>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>

#include "base/posix.h"
#include "http/message.h"
#include "httpapi/api.h"
#include "server/cors.h"
#include "server/request_reader.h"

namespace meritbook::server {

// SessionContext is what every connection shares: the API, the allowed origins, the handler
// that puts the cross-origin layer in front of the API, and the pool that runs handlers that
// may wait. Its owner keeps all four alive, and the pool running, for as long as any Session.
struct SessionContext {
  httpapi::API& api;
  const OriginSet& origins;
  const Handler& handler;
  boost::asio::thread_pool& workers;
};

// Session is one connection; it keeps itself alive (shared_from_this) while a step of it is
// pending, and closes its socket when it ends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket&& socket, const SessionContext& context);
  // Drops the request in progress and removes its spilled body, if any.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Start begins reading the first request, on the connection's strand.
  void Start();

 private:
  // The steps of one request, in order.
  void ReadHeader();
  void OnHeader(boost::beast::error_code ec, std::size_t);
  void OnPlan(const httpapi::BodyPlan& plan);
  bool OpenSpill(uint64_t limit);
  void ContinueThenRead();
  void ReadBody();
  void OnBody(boost::beast::error_code ec, std::size_t);
  void Serve();
  http::Response Handle();

  // The replies the session makes itself.
  void TooLarge();
  void InternalError();
  void SendPlatformError(int status, std::string_view text);

  // Writing the reply.
  void Send(http::Response w);
  void SendReply(http::Response& w);
  template <class Message>
  void FillHeader(Message& res, const http::Response& w, int status, bool keep);
  template <class Body>
  void Write(std::shared_ptr<boost::beast::http::response<Body>> res);
  void OnWrite(bool close, boost::beast::error_code ec, std::size_t);

  // Ending a request, then the connection.
  void EndRequest();
  void RemoveSpill();
  void LingerClose();
  void Drain();
  void Shutdown();

  boost::beast::tcp_stream stream_;
  const SessionContext& context_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  base::ScopedFd spill_fd_;  // the file taking a spilled body, while it is written
  std::string spill_path_;
  std::optional<http::Request> req_;
  std::optional<http::Response> reply_;  // handed from the worker to the strand
  std::shared_ptr<void> res_;
  std::shared_ptr<const std::string> shared_body_;  // the body res_ points into, if shared
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_only_ = false;
  size_t drained_ = 0;
};

}  // namespace meritbook::server
