// Fuzz target: the multipart/form-data parser. The first line of the input is the boundary
// (as the Content-Type parameter), the rest is the body. The body is parsed in memory and
// again as a spilled body in a file; both readings must agree, and every file part must lie
// inside the body. The input is also read as fields that are written into a body, which must
// parse back into exactly those fields.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/message.h"
#include "http/multipart.h"
#include "http/params.h"
#include "http/reply.h"

namespace {

using namespace meritbook::http;
using meritbook::fuzz::Check;
using meritbook::fuzz::TakeField;

bool Same(const MultipartForm& a, const MultipartForm& b) {
  if (a.values.values != b.values.values || a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i) {
    const MultipartFile& x = a.files[i];
    const MultipartFile& y = b.files[i];
    if (x.field != y.field || x.filename != y.filename || x.content_type != y.content_type ||
        x.offset != y.offset || x.size != y.size) {
      return false;
    }
  }
  return true;
}

// RoundTrip reads the input as name NUL value NUL name ..., writes those fields as a
// multipart body the way a browser would, plus one file part holding the whole input, and
// expects the parser to give back exactly those fields and that file.
void RoundTrip(std::string_view in) {
  static constexpr std::string_view kBoundary = "----meritbookFuzzBoundary7Q";
  if (in.find(kBoundary) != std::string_view::npos) return;
  FormValues want;
  std::string body;
  for (size_t parts = 0; !in.empty() && parts < 100; ++parts) {
    std::string_view name = TakeField(in);
    std::string_view value = TakeField(in);
    // A browser escapes these in a name; the parser need not read them bare.
    if (name.empty() || name.find_first_of("\"\\\r\n") != std::string_view::npos) continue;
    body.append("--").append(kBoundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    body.append(value).append("\r\n");
    want.Add(std::string(name), std::string(value));
  }
  body.append("--").append(kBoundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n");
  body.append("Content-Type: application/octet-stream\r\n\r\n");
  size_t file_at = body.size();
  body.append(in).append("\r\n--").append(kBoundary).append("--\r\n");

  Request r = Request::Make("POST", "/uploads/uploadSDp.php");
  r.headers.Add("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  r.body = std::move(body);
  meritbook::models::Result<MultipartForm> got = ParseMultipart(r);
  Check(got.has_value(), "a well-formed body is refused");
  Check(got->values.values == want.values, "fields differ from those written");
  Check(got->files.size() == 1 && got->files[0].filename == "f.bin" &&
            got->files[0].offset == file_at && got->files[0].size == in.size(),
        "the file part is not where it was written");
}

// SpillFile: one in-memory file reused by every run, named through /proc like a real path.
struct SpillFile {
  int fd = memfd_create("multipart-body", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SpillFile spill;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  RoundTrip(in);
  if (nl == std::string_view::npos) return 0;

  Request r = Request::Make("POST", "/uploads/uploadSDp.php");
  r.headers.Add("Content-Type", "multipart/form-data; boundary=" + std::string(in.substr(0, nl)));
  r.body.assign(in.substr(nl + 1));
  meritbook::models::Result<MultipartForm> mem = ParseMultipart(r);
  if (mem) {
    for (const MultipartFile& f : mem->files) {
      Check(f.offset <= r.body.size() && f.size <= r.body.size() - f.offset,
            "file part outside the body");
      Check(CopyFilePart(r, f, spill.null_fd).has_value(), "copying a parsed part failed");
    }
  }
  (void)PostMap(r);

  // The same body spilled to a file, as the server stores large uploads.
  Check(spill.fd >= 0 && ftruncate(spill.fd, 0) == 0, "memfd");
  Check(pwrite(spill.fd, r.body.data(), r.body.size(), 0) == static_cast<ssize_t>(r.body.size()),
        "memfd write");
  Request s = Request::Make("POST", "/uploads/uploadSDp.php");
  s.headers = r.headers;
  s.body_file = spill.path;
  meritbook::models::Result<MultipartForm> file = ParseMultipart(s);
  Check(mem.has_value() == file.has_value(), "in-memory and spilled bodies parse differently");
  if (mem) {
    Check(Same(*mem, *file), "in-memory and spilled bodies give different parts");
  } else {
    Check(mem.error().message == file.error().message, "in-memory and spilled errors differ");
  }
  return 0;
}
