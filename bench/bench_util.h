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

// Connect opens a blocking connection to 127.0.0.1:port; exits the program on failure.
int Connect(uint16_t port);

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
