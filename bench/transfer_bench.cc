// transfer_bench: peak memory while a large upload and a large download pass through the
// handlers. The upload comes from a spilled body file, as the server hands it over; the
// download's file descriptor is drained with sendfile to /dev/null, as the server streams
// it. Both must cost a bounded amount of memory, whatever the file's size.
//
//   transfer_bench [size_MiB]   (default 1024; files go under $TMPDIR)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "config/config.h"
#include "http/message.h"
#include "httpapi/api.h"

namespace {

using meritbook::bench::Die;
using meritbook::bench::DrainToDevNull;
using meritbook::bench::MiB;
using meritbook::bench::ResetPeak;
using meritbook::bench::StatusKiB;
using meritbook::http::Request;
using meritbook::http::Response;
using meritbook::httpapi::API;
namespace fs = std::filesystem;

constexpr char kBoundary[] = "benchBoundary7d1f";

// WriteSpilledBody writes a multipart body holding one file part of `size` bytes.
void WriteSpilledBody(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("open " + path);
  auto put = [&](const std::string& s) {
    if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) Die("write " + path);
  };
  put(std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n");
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  for (uint64_t left = size; left > 0;) {
    const size_t n = left < chunk.size() ? left : chunk.size();
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) Die("write " + path);
    left -= n;
  }
  put(std::string("\r\n--") + kBoundary + "--\r\n");
  ::close(fd);
}

// Drain sends the reply's file to /dev/null the way the server sends it to a socket.
uint64_t Drain(const Response& w) { return DrainToDevNull(w.file->fd, w.file->size); }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t size = size_mib << 20;

  std::string tmpl = (fs::temp_directory_path() / "transfer-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const fs::path dir = tmpl;

  meritbook::config::Config cfg;
  cfg.storage.data_dir = (dir / "data").string();
  cfg.uploads.base_dir = (dir / "uploads").string();
  cfg.static_dir = (dir / "static").string();
  cfg.token_secret = "0123456789012345678901234567";
  cfg.demo_password = "pw";
  API api(cfg);
  const std::string token = "Bearer " + api.signer().IssueToken("900001", "student");
  if (!api.store().Load()) {
    std::fprintf(stderr, "store load failed\n");
    return 1;
  }

  const std::string spill = (dir / "spilled-body").string();
  WriteSpilledBody(spill, size);

  const bool resettable = ResetPeak();
  const long base_rss = StatusKiB("VmRSS");
  const long base_hwm = StatusKiB("VmHWM");
  std::printf("file size            %8.1f MiB\n", size / 1048576.0);
  std::printf("baseline RSS         %8.1f MiB (peak %s)\n", MiB(base_rss),
              resettable ? "reset here" : "not resettable: deltas are against the whole run");

  // Upload: the handler parses the spilled body and copies the part to its target.
  Request up = Request::Make("POST", "/uploads/uploadSDp.php");
  up.headers.Add("Authorization", token);
  up.headers.Add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  up.body_file = spill;
  auto t0 = std::chrono::steady_clock::now();
  Response uw;
  api.ServeHttp(uw, up);
  const double up_s = Seconds(t0);
  const long up_hwm = StatusKiB("VmHWM");
  if (uw.status != 200) {
    std::fprintf(stderr, "upload failed: %d %s", uw.status, uw.body.c_str());
    return 1;
  }
  // {"filename":"<name>","url":"<name>"}
  const size_t q = uw.body.find("\":\"") + 3;
  const std::string name = uw.body.substr(q, uw.body.find('"', q) - q);
  std::printf("upload               %8.2f s  %8.1f MiB/s  peak RSS %8.1f MiB  (+%.1f MiB)\n", up_s,
              size / 1048576.0 / up_s, MiB(up_hwm), MiB(up_hwm - base_hwm));
  fs::remove(spill);

  // Download: the handler opens the file; the fd is drained as the server would.
  if (resettable) ResetPeak();
  const long dl_base = StatusKiB("VmHWM");
  Request down = Request::Make("GET", "/export/getDocument.php?file=" + name);
  down.headers.Add("Authorization", token);
  t0 = std::chrono::steady_clock::now();
  Response dw;
  api.ServeHttp(dw, down);
  if (dw.status != 200 || !dw.file) {
    std::fprintf(stderr, "download failed: %d %s", dw.status, dw.body.c_str());
    return 1;
  }
  const uint64_t sent = Drain(dw);
  const double dl_s = Seconds(t0);
  const long dl_hwm = StatusKiB("VmHWM");
  std::printf("download             %8.2f s  %8.1f MiB/s  peak RSS %8.1f MiB  (+%.1f MiB)\n", dl_s,
              sent / 1048576.0 / dl_s, MiB(dl_hwm), MiB(dl_hwm - dl_base));

  const long worst = std::max(up_hwm - base_hwm, dl_hwm - dl_base);
  std::printf("largest rise         %8.1f MiB (target: at most about 64 MiB) %s\n", MiB(worst),
              worst <= 64 * 1024 ? "OK" : "OVER");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return worst <= 64 * 1024 ? 0 : 2;
}
