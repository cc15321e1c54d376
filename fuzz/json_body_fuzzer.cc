// Fuzz target: the JSON request body decoder (ReadBodyMap on an "application/json" body).
// Whatever the body, the decoder answers with a map whose texts are valid UTF-8 when the body
// is. The input is also read as member names and texts that are written into an object,
// which must decode to exactly those members.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_support.h"
#include "http/message.h"
#include "http/params.h"
#include "http/reply.h"
#include "models/json.h"

namespace {

using namespace meritbook;
using fuzz::Check;
using fuzz::TakeField;
namespace json = models::json;

http::FormMap Decode(std::string body) {
  http::Request r = http::Request::Make("POST", "/export2/login.php");
  r.headers.Add("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(body);
  return http::ReadBodyMap(r);
}

// RoundTrip reads the input as name NUL text NUL name ..., (made valid UTF-8 first) and
// writes them as one JSON object; a repeated name keeps its last text.
void RoundTrip(std::string_view in) {
  std::string text = base::SanitizeUtf8(in);
  std::string_view s = text;
  http::FormMap want;
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  while (!s.empty()) {
    std::string_view key = TakeField(s);
    std::string_view value = TakeField(s);
    w.Key(key);
    w.String(value);
    want.insert_or_assign(std::string(key), std::string(value));
  }
  w.EndObject();
  Check(Decode(body) == want, "an object does not decode to the members written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::FormMap m = Decode(std::string(in));
  if (base::IsValidUtf8(in)) {
    for (const auto& [key, value] : m) {
      Check(base::IsValidUtf8(key) && base::IsValidUtf8(value), "decoded text is not UTF-8");
    }
  }
  RoundTrip(in);
  return 0;
}
