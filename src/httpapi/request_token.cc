#include "httpapi/request_token.h"

#include <string_view>

#include "base/text.h"
#include "http/form.h"

namespace meritbook::httpapi {

namespace {

constexpr std::string_view kBearer = "Bearer ";

std::string_view FirstOrEmpty(const http::FormValues& v, std::string_view key) {
  const std::string* s = v.First(key);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

}  // namespace

std::string ExtractToken(const http::Request& r) {
  // An Authorization header that is present decides alone, even when blank after trimming.
  if (std::string_view h = r.headers.Get("Authorization"); !h.empty()) {
    std::string_view v = base::TrimUnicodeSpace(h);
    if (v.starts_with(kBearer)) v.remove_prefix(kBearer.size());
    return std::string(v);
  }
  if (std::string_view h = r.headers.Get("X-Auth-Token"); !h.empty()) {
    return std::string(base::TrimUnicodeSpace(h));
  }
  // The query alone first: cheap, and it does not read the body.
  http::FormValues query;
  http::ParseUrlEncoded(r.raw_query, query);
  if (std::string_view q = FirstOrEmpty(query, "auth"); !q.empty()) return std::string(q);

  // The request's shared parse, so the handler's own decoding sees the same fields later.
  const http::ParsedForm& form = r.Form();
  if (form.error) return {};
  if (const std::string* b = form.body.First("auth")) return *b;
  return std::string(FirstOrEmpty(form.query, "auth"));
}

std::string ClientOf(const http::Request& r) { return r.client; }

models::Actor ActorOf(const models::AuthUser& caller, const http::Request& r) {
  return {.id = caller.VyID, .login = caller.Login, .client = ClientOf(r)};
}

}  // namespace meritbook::httpapi
