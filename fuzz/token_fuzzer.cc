// Fuzz target: token resolution and token extraction. The input's lines are, in turn, a
// token to resolve, the Authorization and X-Auth-Token headers, a request target and a form
// body; the first two lines also serve as a user id and login to issue a token for, which
// must resolve to that same pair.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/sessions.h"
#include "auth/token.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "http/message.h"
#include "httpapi/request_token.h"
#include "storage/store.h"

namespace {

using namespace meritbook;
using fuzz::Check;

// Env: one store in a private temporary directory (it writes the demo dataset on first
// use), removed when the process exits.
struct Env {
  std::string dir;
  std::unique_ptr<storage::Store> store;
  auth::TokenSigner signer{"0123456789abcdef0123456789abcdef"};
  std::unique_ptr<auth::Authenticator> authn;
  Env() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "meritbook-fuzz-XXXXXX").string();
    Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
    store = std::make_unique<storage::Store>(dir);
    authn = std::make_unique<auth::Authenticator>(signer, *store, auth::SessionPolicy{});
  }
  ~Env() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (out.size() < 3) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  out.push_back(s);
  while (out.size() < 4) out.emplace_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env env;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)env.authn->Resolve(in);
  (void)base::TrimUnicodeSpace(in);

  std::vector<std::string_view> l = Lines(in);
  if (l[0].find('|') == std::string_view::npos) {
    std::string t = env.signer.IssueToken(l[0], l[1]);
    models::Result<std::optional<auth::Caller>> c = env.authn->Resolve(t);
    Check(c && *c && (*c)->user.VyID == l[0] && (*c)->user.Login == l[1],
          "an issued token does not resolve to its user");
  }

  std::optional<http::Request> r = http::Request::Parse("POST", std::string(l[2]));
  if (!r) return 0;
  if (!l[0].empty()) r->headers.Add("Authorization", l[0]);
  if (!l[1].empty()) r->headers.Add("X-Auth-Token", l[1]);
  r->headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r->body.assign(l[3]);
  std::string t = httpapi::ExtractToken(*r);
  (void)env.authn->Resolve(t);
  return 0;
}
