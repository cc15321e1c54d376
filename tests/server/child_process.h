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
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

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

// ListeningSocket: a TCP socket listening on 127.0.0.1 at a port the system picks, as systemd
// holds one for a service; -1 on failure. The caller closes it.
inline int ListeningSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 512) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// SocketPort: the local port of socket `fd`; 0 when it has none.
inline uint16_t SocketPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// ServerProcess: the meritbook program run with a config file, its output appended to a log
// file. Killed, if still running, when destroyed.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Start runs the program and waits until it accepts connections on `port` and has logged
  // that it is ready (its dataset loaded), so that no test meets it still starting. With
  // `open_files` set, the child's soft and hard limits on open files are that, so the program
  // cannot raise them. With `passed_socket` set (a listening socket), the program gets it as
  // systemd passes one: as descriptor 3, with LISTEN_FDS=1 and LISTEN_PID its own. False when
  // it exits first or does not get ready in time.
  bool Start(const std::string& binary, const std::string& config, const std::string& log,
             uint16_t port, rlim_t open_files = 0, int passed_socket = -1) {
    std::error_code size_error;
    const std::uintmax_t logged_before = std::filesystem::file_size(log, size_error);
    const std::uintmax_t log_from = size_error ? 0 : logged_before;
    std::string flag = "-config";
    char* argv[] = {const_cast<char*>(binary.c_str()), flag.data(),
                    const_cast<char*>(config.c_str()), nullptr};
    // The environment is made before the fork; the child writes its own pid into it.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("LISTEN_")) env.push_back(*e);
    }
    std::string listen_fds = "LISTEN_FDS=1";
    std::string listen_pid = "LISTEN_PID=" + std::string(20, '\0');
    if (passed_socket >= 0) {
      env.push_back(listen_fds.data());
      env.push_back(listen_pid.data());
    }
    env.push_back(nullptr);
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
      if (passed_socket >= 0) {
        constexpr int kPassed = 3;
        if (passed_socket == kPassed) {
          ::fcntl(kPassed, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
        } else if (::dup2(passed_socket, kPassed) < 0) {
          ::_exit(127);
        }
        char digits[20];
        int n = 0;
        for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
        char* out = listen_pid.data() + std::string_view("LISTEN_PID=").size();
        while (n > 0) *out++ = digits[--n];
      }
      ::execve(binary.c_str(), argv, env.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited (port taken, bad config)
        return false;
      }
      if (Conn(port, std::chrono::seconds(5)).connected() &&
          ReadFile(log).find("meritbook ready", log_from) != std::string::npos) {
        return true;
      }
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
