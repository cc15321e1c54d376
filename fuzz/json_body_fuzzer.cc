// Fuzz target: the JSON request body decoder (ReadBodyMap on an "application/json" body).
// Whatever the body, the decoder answers with a map; the texts in it are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpapi/message.h"
#include "httpapi/reply.h"
#include "models/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meritbook;
  httpapi::Request r = httpapi::Request::Make("POST", "/export2/login.php");
  r.headers.Add("Content-Type", "application/json");
  r.body.assign(reinterpret_cast<const char*>(data), size);
  httpapi::FormMap m = httpapi::ReadBodyMap(r);
  if (models::json::IsValidUtf8(r.body)) {
    for (const auto& [key, value] : m) {
      if (!models::json::IsValidUtf8(key) || !models::json::IsValidUtf8(value)) {
        std::fprintf(stderr, "decoded field is not valid UTF-8\n");
        std::abort();
      }
    }
  }
  return 0;
}
