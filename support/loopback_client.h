// loopback_client.h: a blocking HTTP/1.1 client for a server on 127.0.0.1, for the tests and
// the benchmarks. Conn reads whole replies with their headers, for tests that inspect them;
// SendAll and ReadReply work on a bare socket and can count a large body without keeping it,
// for benchmarks that measure the memory of the process they run in.
//
//   Conn c(port);
//   std::optional<Reply> r = c.Roundtrip(FormPost("/export/set-doc.php", token, "act=add"));
//
//   int fd = TryConnect(port);               // ports.h
//   SendAll(fd, request.data(), request.size());
//   std::string buf;
//   int status = ReadReply(fd, buf, nullptr);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace meritbook::test_support {

// SendAll writes all `n` bytes; false when the connection fails first.
bool SendAll(int fd, const char* p, size_t n);

// ReadReply reads one reply framed by Content-Length, keeping bytes that follow it in `buf`
// for the next call. Returns its status (0 on failure); stores the body in `body` when given,
// otherwise counts and drops it; its length goes to `body_size` when given.
int ReadReply(int fd, std::string& buf, std::string* body, uint64_t* body_size = nullptr);

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::optional<std::string> Header(const std::string& name) const;
};

// Conn: a blocking client connection to 127.0.0.1:port. Reads give up after `timeout` so a
// server that never answers fails the test instead of hanging it; sanitizer builds are slow,
// so callers pass generous values. A `receive_buffer` size (bytes) keeps the kernel from
// taking much of a reply the client does not read, so the server's writes wait on the client.
// A `source` address ("127.0.0.2") makes the connection come from another loopback address.
class Conn {
 public:
  explicit Conn(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(30),
                int receive_buffer = 0, const char* source = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data);

  // Read parses one response; bodies are framed by Content-Length or chunked (none for
  // 1xx/204/304 or replies to HEAD); a body up to the close is left for ReadBytes. nullopt when the
  // connection ends or times out first.
  std::optional<Reply> Read(bool head = false);

  // Roundtrip sends one request and reads its reply.
  std::optional<Reply> Roundtrip(std::string_view request, bool head = false);

  // Closed tells whether the server ended the connection (end of stream or a reset) with no
  // further reply bytes; bytes of a half-sent request the server never answered are fine.
  bool Closed();

  // CloseWrite half-closes the connection: the server sees the end of the request stream.
  void CloseWrite();

  // WaitReadable tells whether reply bytes (or the end of the connection) arrive within
  // `limit`.
  bool WaitReadable(std::chrono::milliseconds limit);

  // ReadBytes reads up to `n` bytes as they come, unparsed; fewer when the connection ends
  // or a read times out first.
  std::string ReadBytes(size_t n);

 private:
  bool Fill();

  // ReadChunked decodes a chunked body (no trailer fields expected) into `body`.
  bool ReadChunked(std::string& body);

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// HttpRequest builds the bytes of one HTTP/1.1 request with a Content-Length when it has a body.
std::string HttpRequest(std::string_view method, std::string_view target,
                        std::string_view token = {}, std::string_view content_type = {},
                        std::string_view body = {});

// FormPost: a POST with an URL-encoded body.
std::string FormPost(std::string_view target, std::string_view token, std::string_view body);

// MultipartFile: a multipart body with one file part named "file".
std::string MultipartFile(std::string_view boundary, std::string_view filename,
                          std::string_view content);

}  // namespace meritbook::test_support
