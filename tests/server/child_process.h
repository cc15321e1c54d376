// child_process.h: the built meritbook program (MERITBOOK_BINARY) run as a child process for
// the tests that need a real process: killing it, signalling it, or giving it a low limit on
// open files.
//
//   ServerProcess p;
//   uint16_t port = FreePort();
//   ... write a config file listening on 127.0.0.1:port ...
//   ASSERT_TRUE(p.Start(binary, config, log, port));
//   p.Signal(SIGTERM);
//   std::optional<int> status = p.WaitExit(10s);   // a waitpid status
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "server/loopback.h"

extern char** environ;

namespace meritbook::testing {

// FreePort asks the system for a port nobody listens on. The child binds it a moment later;
// a caller retries with another port should somebody take it in between.
inline uint16_t FreePort() {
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

// ServerProcess: the meritbook program run with a config file, its output appended to a log
// file. Killed, if still running, when destroyed.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Start runs the program and waits until it accepts connections on `port`. With
  // `open_files` set, the child's soft and hard limits on open files are that, so the program
  // cannot raise them. False when it exits first or does not get ready in time.
  bool Start(const std::string& binary, const std::string& config, const std::string& log,
             uint16_t port, rlim_t open_files = 0) {
    std::string flag = "-config";
    char* argv[] = {const_cast<char*>(binary.c_str()), flag.data(),
                    const_cast<char*>(config.c_str()), nullptr};
    // Only async-signal-safe calls between fork and exec: the test may run threads.
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      if (fd > 2) ::close(fd);
      if (open_files != 0) {
        rlimit lim{open_files, open_files};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
      }
      ::execve(binary.c_str(), argv, environ);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited (port taken, bad config)
        return false;
      }
      if (Conn(port, std::chrono::seconds(5)).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Kill();
    return false;
  }

  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // WaitExit waits up to `limit` for the program to end; its waitpid status, or nullopt
  // while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace meritbook::testing
