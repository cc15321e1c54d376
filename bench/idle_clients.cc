// idle_clients: holds kept-alive connections open and idle against a server while another
// tool measures it (bench/run.sh: the constant reply beside 2,000 idle connections).
//
//   idle_clients <port> <count> [seconds]   (seconds: the longest it holds them; default 600)
//
// Opens <count> connections to 127.0.0.1:<port> and has one request answered on each
// ("GET /portfolio/stip.php"), so that each is a kept-alive connection the server waits on;
// prints "ready <count>" and holds them until SIGTERM or SIGINT, or until the time is up.
// Then it prints "closed <n>": how many of them the server closed meanwhile.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/loopback_client.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <count> [seconds]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const long seconds = argc > 3 ? std::atol(argv[3]) : 600;

  // The signals end the wait below; blocked so that they wait there for it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  // One descriptor per connection: the usual soft limit of 1,024 is too few.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  const std::string request = "GET /portfolio/stip.php HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(count);
  for (int i = 0; i < count; ++i) {
    int fd = meritbook::bench::Connect(port);
    std::string buf;
    if (!meritbook::test_support::SendAll(fd, request.data(), request.size()) ||
        meritbook::test_support::ReadReply(fd, buf, nullptr) != 200) {
      std::fprintf(stderr, "idle_clients: connection %d got no answer\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);

  timespec wait{seconds, 0};
  while (sigtimedwait(&stop, nullptr, &wait) < 0 && errno == EINTR) {
  }

  int closed = 0;
  for (int fd : fds) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    ::close(fd);
  }
  std::printf("closed %d\n", closed);
  return 0;
}
