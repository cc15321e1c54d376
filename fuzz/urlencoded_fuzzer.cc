// Fuzz target: percent-decoding, URL-encoded forms and request targets with their queries.
// The input is used whole as a form, as an escaped text and as a request target; then as a
// POST body of that request, as the server hands it over. It is also read as pairs that are
// encoded into a form, which must decode to those same pairs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/form.h"
#include "http/message.h"
#include "http/params.h"
#include "http/reply.h"

namespace {

using namespace meritbook::http;
using meritbook::fuzz::Check;
using meritbook::fuzz::TakeField;

// Encode escapes every byte but letters and digits, and writes a blank as "+" when asked.
std::string Encode(std::string_view s, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == ' ' && plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// RoundTrip reads the input as key NUL value NUL key ..., encodes it as a form the way a
// browser would, and expects the parser to give back exactly those pairs in order.
void RoundTrip(std::string_view s) {
  FormValues want;
  std::string form;
  size_t pairs = 0;
  while (!s.empty() && pairs < kMaxFormPairs) {
    std::string_view key = TakeField(s);
    std::string_view value = TakeField(s);
    if (!form.empty()) form.push_back('&');
    form += Encode(key, pairs % 2 == 0) + "=" + Encode(value, pairs % 2 == 1);
    want.Add(std::string(key), std::string(value));
    ++pairs;
  }
  FormValues got;
  Check(ParseUrlEncoded(form, got), "a well-formed form is reported malformed");
  Check(got.values == want.values, "a form does not decode to the pairs it encodes");
  for (const auto& [key, values] : want.values) {
    for (const std::string& v : values) {
      Check(PercentDecode(Encode(v, true), true) == v, "percent-decoding is not the inverse");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meritbook::http;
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

  RoundTrip(s);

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
