// Fuzz target: the multipart/form-data parser. The first line of the input is the boundary
// (as the Content-Type parameter), the rest is the body. The body is parsed in memory and
// again as a spilled body in a file; both readings must agree, and every file part must lie
// inside the body.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpapi/message.h"
#include "httpapi/multipart.h"
#include "httpapi/reply.h"

namespace {

using namespace meritbook::httpapi;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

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
