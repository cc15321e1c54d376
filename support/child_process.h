// child_process.h: programs run as child processes by the tests and the benchmarks: the built
// meritbook program (MERITBOOK_BINARY) for tests that kill it, signal it or give it a low
// limit on open files, and any program a benchmark starts beside its clients.
//
//   ServerProcess p;
//   uint16_t port = FreePort();
//   ... write a config file listening on 127.0.0.1:port ...
//   ASSERT_TRUE(p.Start(binary, config, log, port));
//   p.Signal(SIGTERM);
//   std::optional<int> status = p.WaitExit(10s);   // a waitpid status
//
//   pid_t pid = SpawnProgram({binary, "-config", config}, log);   // waiting is the caller's
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace meritbook::test_support {

struct SpawnOptions {
  // The child's soft and hard limits on open files, so that it cannot raise them; 0 keeps
  // this process's.
  rlim_t open_files = 0;
  // A listening socket the child gets as systemd passes one: as descriptor 3, with
  // LISTEN_FDS=1 and LISTEN_PID its own; -1 for none.
  int passed_socket = -1;
};

// SpawnProgram runs argv[0] with `argv` and this process's environment (less any LISTEN_*
// variables), its standard output and error appended to the file `log`. Returns the child's
// pid, or -1 when fork fails; a child that cannot start exits with status 127. Only
// async-signal-safe calls run between fork and exec, so the caller may run threads.
pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& log,
                   const SpawnOptions& options = {});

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
  // systemd passes one (SpawnOptions). False when it exits first or does not get ready in time.
  bool Start(const std::string& binary, const std::string& config, const std::string& log,
             uint16_t port, rlim_t open_files = 0, int passed_socket = -1);

  bool Signal(int sig) const;

  // WaitExit waits up to `limit` for the program to end; its waitpid status, or nullopt
  // while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);

  void Kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace meritbook::test_support
