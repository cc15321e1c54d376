// Fuzz target: the YAML configuration loader. Any text gives a configuration or an error,
// never a crash; a configuration that loads has its defaults applied.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meritbook;
  models::Result<config::Config> c =
      config::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (c && (c->listen.empty() || c->storage.data_dir.empty() || c->uploads.base_dir.empty() ||
            c->static_dir.empty())) {
    std::fprintf(stderr, "a loaded configuration lacks a default\n");
    std::abort();
  }
  return 0;
}
