// login_bench: sign-ins to local accounts through the server over loopback: how many a
// second, and the peak memory of 64 at once.
//
//   login_bench [seconds] [clients]   (defaults 5, 8)
//
// The server runs in this process with one malloc arena, as the program sets it up, with
// `clients` accounts (one per client, so that the guessing throttle, which judges one name
// from one address a few at a time, stays out of the figures). Cases:
//   - `clients` keep-alive connections signing in one after another for `seconds`: sign-ins
//     a second (200s), and how many were refused 503 because the hashing queue was full;
//   - 64 connections, each its own name, sending their sign-in at once: the peak resident
//     memory (VmHWM, reset through /proc/self/clear_refs after malloc_trim) and its rise
//     over the resident size before, with the count of 200 and 503 replies.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "config/config.h"
#include "server/server.h"
#include "support/loopback_client.h"

namespace {

using namespace meritbook;
using bench::Connect;
using bench::MiB;
using bench::ResetPeak;
using bench::StatusKiB;
using test_support::ReadReply;
using test_support::SendAll;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kPassword[] = "bench password 1";
constexpr int kAtOnce = 64;

std::string Login(int i) {
  const std::string form = "login=user" + std::to_string(i) + "&password=" + kPassword;
  return "POST /export2/login.php HTTP/1.1\r\nHost: x\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;

  mallopt(M_ARENA_MAX, 1);  // as the program runs
  std::string tmpl = (fs::temp_directory_path() / "login-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  config::Config cfg = bench::LoopbackConfig(dir);
  server::Server srv(cfg);
  if (auto s = srv.Start(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  const uint16_t port = srv.Port();
  httpapi::API& api = srv.api();
  auto hash = api.hasher().Hash(kPassword);
  if (!hash) return 1;
  const int accounts = std::max(clients, kAtOnce);
  auto made = api.accounts().Change([&](models::AccountMap& all) -> models::Status {
    for (int i = 0; i < accounts; ++i) {
      all["user" + std::to_string(i)] = models::Account{.VyID = std::to_string(100000 + i),
                                                        .Role = "student",
                                                        .Fio = "",
                                                        .Hash = *hash,
                                                        .Disabled = 0,
                                                        .Created = "",
                                                        .LastSignIn = ""};
    }
    return models::Ok();
  });
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 1;
  }

  // Sign-ins a second.
  std::atomic<long> ok{0}, busy{0}, other{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = Connect(port);
      const std::string req = Login(c);
      std::string buf;
      while (Clock::now() < end) {
        if (!SendAll(fd, req.data(), req.size())) break;
        const int status = ReadReply(fd, buf, nullptr);
        (status == 200 ? ok : status == 503 ? busy : other)++;
        if (status == 0) break;
      }
      ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("login_bench: %u cores, hashing %zu at once, %zu may wait\n",
              std::thread::hardware_concurrency(), api.hasher().slots(), api.hasher().queue());
  std::printf("| case | figure |\n|---|---|\n");
  std::printf("| local-account sign-ins a second, %d connections | %.1f (503: %ld, other: %ld) |\n",
              clients, static_cast<double>(ok) / seconds, busy.load(), other.load());

  // The peak of 64 at once.
  malloc_trim(0);
  if (!ResetPeak()) {
    std::fprintf(stderr, "login_bench: /proc/self/clear_refs refused; peaks not resettable\n");
    return 1;
  }
  const long before = StatusKiB("VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < kAtOnce; ++i) fds.push_back(Connect(port));
  for (int i = 0; i < kAtOnce; ++i) {
    const std::string req = Login(i);
    SendAll(fds[i], req.data(), req.size());
  }
  long at_once_ok = 0, at_once_busy = 0;
  for (int fd : fds) {
    std::string buf;
    const int status = ReadReply(fd, buf, nullptr);
    (status == 200 ? at_once_ok : at_once_busy)++;
    ::close(fd);
  }
  const long peak = StatusKiB("VmHWM");
  std::printf("| peak memory, %d sign-ins at once | %.1f MiB, +%.1f MiB (200: %ld, 503: %ld) |\n",
              kAtOnce, MiB(peak), MiB(peak - before), at_once_ok, at_once_busy);
  srv.Stop();
  fs::remove_all(dir);
  return 0;
}
