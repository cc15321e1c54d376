/*
 * Puts the process in a known state for a benchmark, reads its memory back from the kernel's text
 * files under /proc/self, and ends the program when a step a measurement depends on fails. A peak
 * is measured by calling ResetPeak first, running the work, then asking StatusKiB for VmHWM.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/ports.h"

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
  // The colon makes the whole key match, and atol then skips the blanks before the number and
  // stops at " kB".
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

int Connect(uint16_t port) {
  int fd = test_support::TryConnect(port);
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
    // A file shorter than `size` gives 0 here, which must end the program or the loop would never
    // finish.
    if (n <= 0) Die("sendfile");
    sent += static_cast<uint64_t>(n);
  }
  ::close(out);
  return sent;
}

}  // namespace meritbook::bench
