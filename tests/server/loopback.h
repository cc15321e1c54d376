// loopback.h: helpers shared by the socket-level server tests (crash, concurrency, hostile
// input): a blocking client connection that reads one HTTP/1.1 reply at a time, request
// builders, a deadlock watchdog, and checks on the data file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "auth/token.h"
#include "config/config.h"
#include "models/codec.h"
#include "server/server.h"
#include "testutil.h"

namespace meritbook::testing {

inline constexpr char kTestSecret[] = "0123456789012345678901234567";

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// Conn: a blocking client connection to 127.0.0.1:port. Reads give up after `timeout` so a
// server that never answers fails the test instead of hanging it; sanitizer builds are slow,
// so callers pass generous values. A `receive_buffer` size (bytes) keeps the kernel from
// taking much of a reply the client does not read, so the server's writes wait on the client.
// A `source` address ("127.0.0.2") makes the connection come from another loopback address.
class Conn {
 public:
  explicit Conn(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(30),
                int receive_buffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Read parses one response; bodies are framed by Content-Length or chunked (none for
  // 1xx/204/304 or replies to HEAD); a body up to the close is left for ReadBytes. nullopt when the
  // connection ends or times out first.
  std::optional<Reply> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Reply r;
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12 || status_line.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    r.status = std::atoi(status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    size_t length = 0;
    bool bodiless = head || r.status < 200 || r.status == 204 || r.status == 304;
    if (!bodiless && r.Header("Transfer-Encoding") == "chunked") {
      if (!ReadChunked(r.body)) return std::nullopt;
      return r;
    }
    if (auto cl = r.Header("Content-Length"); cl && !bodiless) length = std::stoul(*cl);
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Roundtrip sends one request and reads its reply.
  std::optional<Reply> Roundtrip(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }

  // Closed tells whether the server ended the connection (end of stream or a reset) with no
  // further reply bytes; bytes of a half-sent request the server never answered are fine.
  bool Closed() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // CloseWrite half-closes the connection: the server sees the end of the request stream.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // WaitReadable tells whether reply bytes (or the end of the connection) arrive within
  // `limit`.
  bool WaitReadable(std::chrono::milliseconds limit) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // ReadBytes reads up to `n` bytes as they come, unparsed; fewer when the connection ends
  // or a read times out first.
  std::string ReadBytes(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

 private:
  bool Fill() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // ReadChunked decodes a chunked body (no trailer fields expected) into `body`.
  bool ReadChunked(std::string& body) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return false;
      }
      const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      buf_.erase(0, eol + 2);
      while (buf_.size() < size + 2) {
        if (!Fill()) return false;
      }
      if (buf_.compare(size, 2, "\r\n") != 0) return false;
      body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// HttpRequest builds the bytes of one HTTP/1.1 request with a Content-Length when it has a body.
inline std::string HttpRequest(std::string_view method, std::string_view target,
                               std::string_view token = {}, std::string_view content_type = {},
                               std::string_view body = {}) {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  if (!token.empty()) s += "Authorization: Bearer " + std::string(token) + "\r\n";
  if (!content_type.empty()) s += "Content-Type: " + std::string(content_type) + "\r\n";
  if (!body.empty() || method == "POST")
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

// FormPost: a POST with an URL-encoded body.
inline std::string FormPost(std::string_view target, std::string_view token,
                            std::string_view body) {
  return HttpRequest("POST", target, token, "application/x-www-form-urlencoded", body);
}

// MultipartFile: a multipart body with one file part named "file".
inline std::string MultipartFile(std::string_view boundary, std::string_view filename,
                                 std::string_view content) {
  std::string b(boundary);
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/pdf\r\n\r\n" +
         std::string(content) + "\r\n--" + b + "--\r\n";
}

// JsonString returns the string member `key` of a JSON object reply, or nullopt.
inline std::optional<std::string> JsonString(const std::string& body, const char* key) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc)) return std::nullopt;
  std::string_view v;
  if (doc[key].get(v)) return std::nullopt;
  return std::string(v);
}

// Utf8Valid: a check of the data file independent of the writer's own sanitising.
inline bool Utf8Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// ReadDataFile reads and strictly parses a data file; the error text says what is wrong.
inline models::Result<models::DataStore> ReadDataFile(const std::string& path) {
  std::string bytes = ReadFile(path);
  if (bytes.empty()) {
    return models::Fail(models::Error::Internal("data file missing or empty: " + path));
  }
  if (!Utf8Valid(bytes)) {
    return models::Fail(models::Error::Internal("data file is not valid UTF-8: " + path));
  }
  return models::ParseDataFile(bytes);
}

// Watchdog aborts the test program when a test runs past `limit`: a deadlocked server
// would otherwise hang the test (and Stop would wait for it forever).
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not finish within %lld s (deadlock?)\n",
                     what_.c_str(), static_cast<long long>(limit.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// LoopbackTest: a fixture running the server in process on a loopback port, over a fresh
// temporary directory (data, uploads, static, and the spill directory as TMPDIR).
class LoopbackTest : public ::testing::Test {
 protected:
  static constexpr char kHealthKey[] = "hk";

  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    std::filesystem::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);  // where spilled bodies go
    cfg_.listen = "127.0.0.1:0";
    cfg_.storage.data_dir = dir_ / "data";
    cfg_.uploads.base_dir = dir_ / "uploads";
    cfg_.static_dir = dir_ / "static";
    cfg_.token_secret = kTestSecret;
    cfg_.demo_password = "pw";
    cfg_.healthcheck_key = kHealthKey;
    Configure(cfg_);
    srv_ = std::make_unique<server::Server>(cfg_);
    ASSERT_TRUE(srv_->Start());
    ASSERT_NE(srv_->Port(), 0);
    ASSERT_TRUE(srv_->WaitReady(std::chrono::seconds(30)));
  }
  void TearDown() override {
    srv_->Stop();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Configure lets a fixture change the configuration before the server starts.
  virtual void Configure(config::Config&) {}

  uint16_t Port() const { return srv_->Port(); }
  std::unique_ptr<Conn> Connect() {
    auto c = std::make_unique<Conn>(Port());
    EXPECT_TRUE(c->connected());
    return c;
  }
  // Token: a signed token of a demo student (900001..900003).
  std::string Token(const std::string& vy_id = "900001") const {
    return auth::TokenSigner(kTestSecret).IssueToken(vy_id, "student");
  }
  std::string DataPath() const { return dir_ / "data/data.json"; }

  TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<server::Server> srv_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace meritbook::testing
