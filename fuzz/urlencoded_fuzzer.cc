// Fuzz target: percent-decoding, URL-encoded forms and request targets with their queries.
// The input is used whole as a form, as an escaped text and as a request target; then as a
// POST body of that request, as the server hands it over.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "httpapi/form.h"
#include "httpapi/message.h"
#include "httpapi/reply.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meritbook::httpapi;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  for (bool plus : {false, true}) {
    std::optional<std::string> d = PercentDecode(s, plus);
    // Every escape takes three bytes for one, nothing else grows.
    if (d) Check(d->size() <= s.size(), "decoded text is longer than its input");
  }

  FormValues v;
  ParseUrlEncoded(s, v);
  size_t pairs = 0;
  for (const auto& [key, values] : v.values) pairs += values.size();
  Check(pairs <= kMaxFormPairs, "more pairs than the bound");

  std::optional<Request> r = Request::Parse("POST", std::string(s));
  if (!r) return 0;
  Check(r->path.size() <= s.size() && r->raw_query.size() <= s.size(), "target grew");
  r->headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r->body.assign(s);
  const ParsedForm& f = r->Form();
  (void)f;
  FormMap m = ReadBodyMap(*r);
  FormMap p = PostMap(*r);
  std::string q = Query(*r, "auth", "none");
  Check(!q.empty(), "a query read with a default came back empty");
  return 0;
}
