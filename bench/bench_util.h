// bench_util.h: helpers shared by the benchmark programs: the process's resident memory from
// /proc/self/status, a blocking loopback HTTP/1.1 client, and the configuration of a
// benchmark server.
//
//   ResetPeak();
//   int fd = Connect(port);
//   SendAll(fd, request.data(), request.size());
//   std::string buf;
//   int status = ReadReply(fd, buf, nullptr);
//   std::printf("peak %ld KiB\n", StatusKiB("VmHWM"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config.h"

namespace meritbook::bench {

// StatusKiB reads one "<Key>: <n> kB" line of /proc/self/status ("VmRSS", "VmHWM"); -1 when
// there is none.
long StatusKiB(const char* key);

// ResetPeak makes VmHWM start again from the current RSS (Linux 4.0+); false if refused.
bool ResetPeak();

// Die reports `what` with errno's text (perror) and exits the program with status 1.
[[noreturn]] void Die(const std::string& what);

// MiB converts KiB (as StatusKiB gives them) to MiB.
inline double MiB(long kib) { return kib / 1024.0; }

// FreePort: a TCP port on 127.0.0.1 that nothing listened on a moment ago (0 if none).
uint16_t FreePort();

// TryConnect opens a blocking connection to 127.0.0.1:port; -1 while nothing listens there.
int TryConnect(uint16_t port);

// Connect opens a blocking connection to 127.0.0.1:port; exits the program on failure.
int Connect(uint16_t port);

// DrainToDevNull sends `size` bytes of the file open at `fd` to /dev/null with sendfile(2),
// the way the server sends a file reply to a socket; returns the bytes sent.
uint64_t DrainToDevNull(int fd, uint64_t size);

// SendAll writes all `n` bytes; false when the connection fails first.
bool SendAll(int fd, const char* p, size_t n);

// ReadReply reads one reply framed by Content-Length, keeping bytes that follow it in `buf`
// for the next call. Returns its status (0 on failure); stores the body in `body` when given,
// otherwise counts and drops it; its length goes to `body_size` when given.
int ReadReply(int fd, std::string& buf, std::string* body, uint64_t* body_size = nullptr);

// LoopbackConfig is the configuration of a benchmark server: any free loopback port, its
// data, upload and static directories under `dir`, a fixed token key and demo password "demo".
config::Config LoopbackConfig(const std::filesystem::path& dir);

}  // namespace meritbook::bench
