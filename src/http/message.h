// message.h: the HTTP request and response as handlers see them, free of any socket.
//
// The server (src/server) fills a Request from the wire, calls the API, and sends the
// Response. Handlers are plain functions `void(Response&, Request&)`, so every handler is
// tested without a socket:
//
//   http::Request r = http::Request::Make("POST", "/export/set-doc.php?x=1");
//   r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
//   r.body = "act=add&name=A";
//   http::Response w;
//   api.ServeHttp(w, r);
//   EXPECT_EQ(w.status, 200);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form.h"
#include "models/error.h"

namespace meritbook::http {

// Bodies the server holds in memory stop at kMaxMemoryBody; a URL-encoded body is decoded
// only up to kMaxFormBody.
inline constexpr uint64_t kMaxMemoryBody = 32ull << 20;  // 33,554,432 bytes
inline constexpr uint64_t kMaxFormBody = 10ull << 20;

// Headers: an ordered list of fields; names compare without regard to case.
class Headers {
 public:
  // Get returns the first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every value of `name` with one (keeping the position of the first).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Request: one HTTP request. The body is either in memory (`body`) or, for large uploads,
// in a temporary file (`body_file`, removed by its owner when the request ends).
class Request {
 public:
  // Parse builds a request from a method and a raw target ("/path?query"). A target whose
  // path has a malformed percent escape gives nullopt (the server answers 400).
  static std::optional<Request> Parse(std::string method, std::string target);
  // Make is Parse for tests, with a target known to be well-formed.
  static Request Make(std::string method, std::string target);

  std::string method;
  std::string target;     // as received
  std::string path;       // percent-decoded path, without the query
  std::string raw_query;  // the query string, undecoded, without "?"
  // The client's address as the server resolved it (http::ClientAddress: the peer, or the
  // address a trusted proxy forwarded); empty when the request did not come over a socket.
  std::string client;
  Headers headers;
  std::string body;                      // in-memory body
  std::optional<std::string> body_file;  // path of the spilled body, when not in memory

  // Form returns the parsed URL query plus, for POST/PUT/PATCH with an URL-encoded body
  // (up to 10 MiB), the body's fields; parsed once and kept, so token extraction and the
  // handler's own decoding share one parse.
  const ParsedForm& Form() const;

 private:
  mutable std::shared_ptr<const ParsedForm> form_;
};

class SharedGzip;  // compress.h

// FileBody: an open file that the server streams as the body.
struct FileBody {
  int fd = -1;  // owned: the server (or the destructor) closes it
  uint64_t size = 0;
};

// BodySource: a body made while it is sent, of a length not known in advance. The server
// pulls the next piece only once the previous one is written, so a source holds no more than
// a piece at a time however long the body; it goes when the reply is sent or the connection
// closes, whichever comes first.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Read fills `buf` with up to `size` (> 0) bytes of the body and gives how many; 0 at the
  // end of the body. An error ends the reply where it stands: the client sees it cut off.
  virtual models::Result<size_t> Read(char* buf, size_t size) = 0;
};

// Response: what a handler produced. Either `body`, `file` or `stream` is the payload.
class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status = 200;
  Headers headers;
  std::string body;
  // shared_body, when set, is the body instead of `body`: an immutable rendering that other
  // replies share (a cached reply), sent without a copy per reply.
  std::shared_ptr<const std::string> shared_body;
  // shared_gzip, when set, holds shared_body with its gzip form, made once for every reply
  // that shares the body; the compressor sends that form to a request that accepts gzip.
  std::shared_ptr<const SharedGzip> shared_gzip;
  std::optional<FileBody> file;
  // stream, when set, is the body: sent chunked (HTTP/1.1) or up to the connection's close
  // (HTTP/1.0), never compressed.
  std::shared_ptr<BodySource> stream;
  // Set when the server must close the connection after this reply.
  bool close = false;
};

}  // namespace meritbook::http
