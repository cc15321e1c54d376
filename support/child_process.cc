/*
 * Forks and execs a program whose argument and environment arrays are prepared beforehand, and
 * tracks one such child by its pid. Start spawns it and then polls for two outcomes, an early exit
 * or readiness; WaitExit and Kill collect its exit status. Each path that reaps the child sets
 * pid_ back to -1, so a later signal cannot reach an unrelated process that was given the same
 * pid.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "support/loopback_client.h"
#include "support/testutil.h"

extern char** environ;

namespace meritbook::test_support {

pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& log,
                   const SpawnOptions& options) {
  // Everything the child uses is made before the fork; the child writes only its own pid,
  // into LISTEN_PID.
  std::vector<std::string> args = argv;
  // These pointers refer into the strings of `args`, so that vector must not change from here on.
  // execve finds the end of the array by its null pointer.
  std::vector<char*> arg_pointers;
  for (std::string& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("LISTEN_")) env.push_back(*e);
  }
  std::string listen_fds = "LISTEN_FDS=1";
  // The zero bytes leave room for the digits and end the string after them: the child with pid
  // 4321 writes "4321" over the first four, allocating nothing.
  std::string listen_pid = "LISTEN_PID=" + std::string(20, '\0');
  if (options.passed_socket >= 0) {
    env.push_back(listen_fds.data());
    env.push_back(listen_pid.data());
  }
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
  // open may itself return 1 or 2 if this process had that stream closed; closing it then would
  // lose the child's output.
  if (fd > 2) ::close(fd);
  if (options.open_files != 0) {
    rlimit lim{options.open_files, options.open_files};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
  }
  if (options.passed_socket >= 0) {
    constexpr int kPassed = 3;
    if (options.passed_socket == kPassed) {
      ::fcntl(kPassed, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    } else if (::dup2(options.passed_socket, kPassed) < 0) {
      ::_exit(127);
    }
    char digits[20];
    int n = 0;
    // The digits come out lowest first, 4321 as 1, 2, 3, 4, so the copy below runs backwards.
    for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    char* out = listen_pid.data() + std::string_view("LISTEN_PID=").size();
    while (n > 0) *out++ = digits[--n];
  }
  ::execve(arg_pointers[0], arg_pointers.data(), env.data());
  ::_exit(127);
}

bool ServerProcess::Start(const std::string& binary, const std::string& config,
                          const std::string& log, uint16_t port, rlim_t open_files,
                          int passed_socket) {
  std::error_code size_error;
  // Taken before the spawn, so that a ready line left by an earlier run in the same log does not
  // count. With no log yet, the search begins at 0.
  const std::uintmax_t logged_before = std::filesystem::file_size(log, size_error);
  const std::uintmax_t log_from = size_error ? 0 : logged_before;
  pid_ = SpawnProgram({binary, "-config", config}, log,
                      {.open_files = open_files, .passed_socket = passed_socket});
  if (pid_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // exited (port taken, bad config)
      return false;
    }
    // A connection alone proves too little: a passed socket is already listening, so the kernel
    // can accept before the program serves.
    if (Conn(port, std::chrono::seconds(5)).connected() &&
        ReadFile(log).find("meritbook ready", log_from) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
  return false;
}

// The check on pid_ matters, as kill with pid -1 signals every process this one has permission to
// signal.
bool ServerProcess::Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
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
    // Tested after the poll, so a limit of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace meritbook::test_support
