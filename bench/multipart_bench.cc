// multipart_bench: scanning and copying a large spilled multipart body.
//
//   multipart_bench [MiB]   (default 512)
//
// Writes a body holding one text field and one file part of the given size to a temporary
// file, then prints the time to parse it (boundary scan), the time to copy the file part out
// with CopyFilePart, and the peak resident memory, which must stay far below the body size.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/multipart.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace meritbook::http;
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const std::string dir = std::filesystem::temp_directory_path() / "meritbook-multipart-bench";
  std::filesystem::create_directories(dir);
  const std::string body_path = dir + "/body";
  const std::string out_path = dir + "/out";

  {
    // Binary content with line feeds and near-boundaries, as a worst-ish case for the scan.
    std::FILE* f = std::fopen(body_path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fputs("--B0uNd\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\nadd\r\n", f);
    std::fputs(
        "--B0uNd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.pdf\"\r\n"
        "Content-Type: application/pdf\r\n\r\n",
        f);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    for (size_t i = 0; i + 16 < chunk.size(); i += 4096) chunk.replace(i, 9, "\r\n--B0uN\n");
    for (uint64_t i = 0; i < mib; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fputs("\r\n--B0uNd--\r\n", f);
    std::fclose(f);
  }

  Request r = Request::Make("POST", "/uploads/uploadSDp.php");
  r.headers.Add("Content-Type", "multipart/form-data; boundary=B0uNd");
  r.body_file = body_path;
  const long rss_before = PeakRssKiB();

  auto t0 = Clock::now();
  meritbook::models::Result<MultipartForm> form = ParseMultipart(r);
  const double parse_s = Seconds(t0);
  if (!form || form->files.size() != 1) {
    std::fprintf(stderr, "parse failed: %s\n", form ? "no file" : form.error().message.c_str());
    return 1;
  }

  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  t0 = Clock::now();
  meritbook::models::Status s = CopyFilePart(r, form->files[0], fd, out_path);
  ::close(fd);
  const double copy_s = Seconds(t0);
  if (!s) {
    std::fprintf(stderr, "copy failed: %s\n", s.error().message.c_str());
    return 1;
  }

  std::printf("body            %llu MiB (spilled file)\n", static_cast<unsigned long long>(mib));
  std::printf("parse (scan)    %.3f s  %.0f MiB/s\n", parse_s, static_cast<double>(mib) / parse_s);
  std::printf("copy file part  %.3f s  %.0f MiB/s\n", copy_s, static_cast<double>(mib) / copy_s);
  std::printf("peak RSS        %ld KiB before parse, %ld KiB after copy\n", rss_before,
              PeakRssKiB());
  std::filesystem::remove_all(dir);
  return 0;
}
