#include "bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace meritbook::bench {

config::Config LoopbackConfig(const std::filesystem::path& dir) {
  config::Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.storage.data_dir = dir / "data";
  cfg.uploads.base_dir = dir / "uploads";
  cfg.static_dir = dir / "static";
  cfg.token_secret = "0123456789012345678901234567";
  cfg.demo_password = "demo";
  return cfg;
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

bool ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

int TryConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(uint16_t port) {
  int fd = TryConnect(port);
  if (fd < 0) Die("connect");
  return fd;
}

uint64_t DrainToDevNull(int fd, uint64_t size) {
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0) Die("open /dev/null");
  off_t off = 0;
  uint64_t sent = 0;
  while (sent < size) {
    ssize_t n = ::sendfile(out, fd, &off, 1 << 20);
    if (n <= 0) Die("sendfile");
    sent += static_cast<uint64_t>(n);
  }
  ::close(out);
  return sent;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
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
  int status = std::atoi(buf.c_str() + 9);
  uint64_t length = 0;
  size_t cl = buf.find("Content-Length: ");
  if (cl != std::string::npos && cl < end)
    length = std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
  buf.erase(0, end + 4);
  uint64_t have = std::min<uint64_t>(buf.size(), length);
  if (body) body->assign(buf, 0, have);
  buf.erase(0, have);
  while (have < length) {
    ssize_t n = ::recv(fd, chunk, std::min<uint64_t>(sizeof chunk, length - have), 0);
    if (n <= 0) return 0;
    if (body) body->append(chunk, static_cast<size_t>(n));
    have += static_cast<uint64_t>(n);
  }
  if (body_size) *body_size = length;
  return status;
}

}  // namespace meritbook::bench
