// Fuzz target: the data-file reader. Whatever it accepts must survive the store's own
// cycle: render (whole or in pieces, the same bytes), read back, render again, and get the
// same bytes. A dataset that renders into a file the reader refuses would be lost at the
// next start. (Reading from a source in pieces: data_file_stream_fuzzer.cc.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "models/codec.h"

using namespace meritbook;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  models::Result<models::DataStore> d = models::ParseDataFile(bytes);
  if (!d) return 0;
  std::string once = models::RenderDataFile(*d);

  std::string pieces;
  Check(models::RenderDataFileTo(
            *d,
            [&](std::string_view piece) {
              pieces.append(piece);
              return true;
            },
            64),
        "rendering stopped");
  Check(pieces == once, "rendering in pieces differs from the whole rendering");

  models::Result<models::DataStore> again = models::ParseDataFile(once);
  if (!again) std::fprintf(stderr, "%s\n", again.error().message.c_str());
  Check(again.has_value(), "rendered data file does not read back");
  Check(models::RenderDataFile(*again) == once, "data file changes on a second read and render");
  return 0;
}
