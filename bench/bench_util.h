// bench_util.h: helpers shared by the benchmark programs: the process's resident memory from
// /proc/self/status, a connection that ends the program when it fails, and the configuration
// of a benchmark server. The loopback client itself (SendAll, ReadReply) and the ports are the
// tests' too (support/).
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

// Connect opens a blocking connection to 127.0.0.1:port; exits the program on failure.
int Connect(uint16_t port);

// DrainToDevNull sends `size` bytes of the file open at `fd` to /dev/null with sendfile(2),
// the way the server sends a file reply to a socket; returns the bytes sent.
uint64_t DrainToDevNull(int fd, uint64_t size);

// LoopbackConfig is the configuration of a benchmark server: any free loopback port, its
// data, upload and static directories under `dir`, a fixed token key and demo password "demo".
config::Config LoopbackConfig(const std::filesystem::path& dir);

}  // namespace meritbook::bench
