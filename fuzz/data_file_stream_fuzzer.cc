// Fuzz target: the data-file reader fed from a source in small uneven pieces, as the store
// reads data.json from its descriptor. It must agree with reading the same text whole: the
// same data, or the same error. (Slower per input than data_file: each streamed read
// allocates the reader's full-size buffer.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "models/codec.h"

using namespace meritbook;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t at = 0, turn = 0;
  // 1 to 7 bytes per call, so tokens, escapes and UTF-8 sequences fall across pieces.
  models::Result<models::DataStore> p = models::ParseDataFile([&](char* buf, size_t n) {
    size_t k = std::min({n, bytes.size() - at, turn++ % 7 + 1});
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  });
  models::Result<models::DataStore> d = models::ParseDataFile(bytes);
  Check(d.has_value() == p.has_value(), "whole and piecewise reads disagree");
  if (!d) {
    if (d.error().message != p.error().message) {
      std::fprintf(stderr, "whole: %s\npieces: %s\n", d.error().message.c_str(),
                   p.error().message.c_str());
    }
    Check(d.error().message == p.error().message, "whole and piecewise reads fail differently");
    return 0;
  }
  Check(models::RenderDataFile(*p) == models::RenderDataFile(*d),
        "whole and piecewise reads give different data");
  return 0;
}
