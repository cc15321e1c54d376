/*
 * Speaks enough HTTP/1.1 over a blocking socket to send requests and to cut the incoming byte
 * stream into replies. ReadReply keeps its unread bytes in the caller's buffer, Conn in buf_,
 * which Fill appends to and Read, ReadChunked and ReadBytes consume. Bytes received past the end
 * of one reply are the start of the next, so a buffer must stay with its connection for as long as
 * that is read.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace meritbook::test_support {

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the whole process. A send may take part of the data, hence the loop.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int ReadReply(int fd, std::string& buf, std::string* body, uint64_t* body_size) {
  size_t end;
  char chunk[65536];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // "HTTP/1.1 " is 9 characters long, so the status code starts there, and atoi stops at the space
  // after it.
  int status = std::atoi(buf.c_str() + 9);
  uint64_t length = 0;
  size_t cl = buf.find("Content-Length: ");
  // A match at or past `end` lies in the body and is ignored. The name must be spelled exactly so;
  // without it the body counts as empty.
  if (cl != std::string::npos && cl < end)
    length = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
  buf.erase(0, end + 4);
  // The buffer may hold less than the body or more: with a length of 100 and 130 bytes buffered,
  // 100 are taken and 30 stay for the next call.
  uint64_t have = std::min<uint64_t>(buf.size(), length);
  if (body) body->assign(buf, 0, have);
  buf.erase(0, have);
  while (have < length) {
    // Never asks for more than the body still lacks, because these bytes bypass `buf` and any of
    // the next reply would be lost.
    ssize_t n = ::recv(fd, chunk, std::min<uint64_t>(sizeof chunk, length - have), 0);
    if (n <= 0) return 0;
    if (body) body->append(chunk, static_cast<size_t>(n));
    have += static_cast<uint64_t>(n);
  }
  if (body_size) *body_size = length;
  return status;
}

std::optional<std::string> Reply::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // HTTP field names ignore case. Of a repeated header the first value is returned.
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

Conn::Conn(uint16_t port, std::chrono::seconds timeout, int receive_buffer, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  // Set before connect, since TCP agrees on its window scaling during the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // A timeout of 0 means waiting without limit. On Linux the send timeout bounds connect as well.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Conn::~Conn() { ::close(fd_); }

bool Conn::Send(std::string_view data) { return SendAll(fd_, data.data(), data.size()); }

std::optional<Reply> Conn::Read(bool head) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  Reply r;
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // The shortest line accepted is as long as "HTTP/1.1 200", 12 characters, so the read at offset
  // 9 stays inside it.
  if (status_line.size() < 12 || status_line.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  r.status = std::atoi(status_line.c_str() + 9);
  // A head with a status line and no headers starts at its end, which skips the loop.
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
  // A reply to HEAD may state the length of a body it does not send; waiting for that body would
  // run into the timeout.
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

std::optional<Reply> Conn::Roundtrip(std::string_view request, bool head) {
  if (!Send(request)) return std::nullopt;
  return Read(head);
}

bool Conn::Closed() {
  if (!buf_.empty()) return false;
  char c;
  // A byte that arrives here is taken and not put in buf_, so no reply can be parsed afterwards. A
  // read that times out gives false: the connection is still open.
  ssize_t n = ::recv(fd_, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void Conn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

bool Conn::WaitReadable(std::chrono::milliseconds limit) {
  if (!buf_.empty()) return true;
  // The end of the stream also makes a socket readable, so true does not promise any bytes.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::string Conn::ReadBytes(size_t n) {
  while (buf_.size() < n && Fill()) {
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, out.size());
  return out;
}

bool Conn::Fill() {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool Conn::ReadChunked(std::string& body) {
  for (;;) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    // The size is hexadecimal, "1a" being 26, and stoul stops at a ';', which drops a chunk
    // extension.
    const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
    buf_.erase(0, eol + 2);
    // The 2 is the line break after the chunk's data. For the last chunk, of size 0, it is the
    // empty line that ends the body, so a trailer field there fails the comparison below.
    while (buf_.size() < size + 2) {
      if (!Fill()) return false;
    }
    if (buf_.compare(size, 2, "\r\n") != 0) return false;
    body.append(buf_, 0, size);
    buf_.erase(0, size + 2);
    if (size == 0) return true;
  }
}

std::string HttpRequest(std::string_view method, std::string_view target, std::string_view token,
                        std::string_view content_type, std::string_view body) {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  if (!token.empty()) s += "Authorization: Bearer " + std::string(token) + "\r\n";
  if (!content_type.empty()) s += "Content-Type: " + std::string(content_type) + "\r\n";
  // A POST without a body still states a length of 0, so the server knows that nothing follows.
  if (!body.empty() || method == "POST")
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

std::string FormPost(std::string_view target, std::string_view token, std::string_view body) {
  return HttpRequest("POST", target, token, "application/x-www-form-urlencoded", body);
}

std::string MultipartFile(std::string_view boundary, std::string_view filename,
                          std::string_view content) {
  // The caller must name the same boundary in the request's Content-Type, and `content` must not
  // contain it. The "--" after the last one ends the body.
  std::string b(boundary);
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/pdf\r\n\r\n" +
         std::string(content) + "\r\n--" + b + "--\r\n";
}

}  // namespace meritbook::test_support
