#include "auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/base64.h"

namespace meritbook::auth {

namespace {

constexpr std::string_view kPrefix = "zyddemo.";
constexpr size_t kSigLen = 16;
constexpr std::string_view kBearer = "Bearer ";

bool IsPayloadChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// SignedParts: the payload field and the signature of a text of the signed shape
// "zyddemo." [A-Za-z0-9_-]+ "." [0-9a-f]{16}, anchored at both ends.
struct SignedParts {
  std::string_view payload;
  std::string_view sig;
};

// MatchSigned checks the signed token shape by hand: the payload alphabet has no ".", so
// the last 17 characters must be "." and the signature.
std::optional<SignedParts> MatchSigned(std::string_view t) {
  if (t.size() < kPrefix.size() + 1 + 1 + kSigLen || !t.starts_with(kPrefix)) return std::nullopt;
  size_t dot = t.size() - kSigLen - 1;
  if (t[dot] != '.') return std::nullopt;
  std::string_view payload = t.substr(kPrefix.size(), dot - kPrefix.size());
  std::string_view sig = t.substr(dot + 1);
  for (char c : payload) {
    if (!IsPayloadChar(c)) return std::nullopt;
  }
  for (char c : sig) {
    if (!IsLowerHex(c)) return std::nullopt;
  }
  return SignedParts{payload, sig};
}

// SpacePrefixLen: the length of the Unicode white-space character that `s` begins with, or 0.
size_t SpacePrefixLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (s.size() >= 2 && c0 == 0xC2) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    if (c1 == 0x85 || c1 == 0xA0) return 2;  // U+0085 NEL, U+00A0 NO-BREAK SPACE
  }
  if (s.size() >= 3) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    unsigned char c2 = static_cast<unsigned char>(s[2]);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && c1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
    }
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// SpaceSuffixLen: the length of the Unicode white-space character that `s` ends with, or 0.
// UTF-8 is self-synchronising, so trying the three possible lengths is exact.
size_t SpaceSuffixLen(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpacePrefixLen(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view FirstOrEmpty(const httpapi::FormValues& v, std::string_view key) {
  const std::string* s = v.First(key);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpacePrefixLen(s)) s.remove_prefix(n);
  while (size_t n = SpaceSuffixLen(s)) s.remove_suffix(n);
  return s;
}

std::string TokenSigner::tokenSig(std::string_view payload) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // A failure (out of memory) gives an empty signature, which never matches a token's.
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac,
           &mac_len) == nullptr ||
      mac_len < kSigLen / 2) {
    return {};
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string sig;
  sig.reserve(kSigLen);
  for (size_t i = 0; i < kSigLen / 2; ++i) {
    sig += kHex[mac[i] >> 4];
    sig += kHex[mac[i] & 0x0f];
  }
  return sig;
}

std::string TokenSigner::IssueToken(std::string_view vy_id, std::string_view login) const {
  std::string payload;
  payload.reserve(vy_id.size() + 1 + login.size());
  payload.append(vy_id).append("|").append(login);
  std::string token(kPrefix);
  token += Base64URLEncode(payload);
  token += '.';
  token += tokenSig(payload);
  return token;
}

std::optional<models::AuthUser> ResolveToken(const TokenSigner& signer, std::string_view token,
                                             storage::Store& store) {
  std::string_view t = TrimSpace(token);
  if (t.empty()) return std::nullopt;

  if (std::optional<SignedParts> parts = MatchSigned(t)) {
    // A text of the signed shape is judged by its signature alone, never by the sessions.
    std::optional<std::string> payload = Base64URLDecode(parts->payload);
    if (!payload) return std::nullopt;
    size_t bar = payload->find('|');
    if (bar == std::string::npos) return std::nullopt;
    std::string want = signer.tokenSig(*payload);
    if (want.size() != kSigLen || CRYPTO_memcmp(want.data(), parts->sig.data(), kSigLen) != 0) {
      return std::nullopt;
    }
    return models::AuthUser{payload->substr(0, bar), payload->substr(bar + 1)};
  }

  models::Result<storage::Snapshot> snap = store.Load();
  if (!snap) return std::nullopt;
  const models::SessionMap& sessions = (*snap)->Sessions.get();
  auto it = sessions.find(std::string(t));
  if (it == sessions.end()) return std::nullopt;
  return models::AuthUser{it->second.VyID, it->second.Login};
}

std::string ExtractToken(const httpapi::Request& r) {
  // An Authorization header that is present decides alone, even when blank after trimming.
  if (std::string_view h = r.headers.Get("Authorization"); !h.empty()) {
    std::string_view v = TrimSpace(h);
    if (v.starts_with(kBearer)) v.remove_prefix(kBearer.size());
    return std::string(v);
  }
  if (std::string_view h = r.headers.Get("X-Auth-Token"); !h.empty()) {
    return std::string(TrimSpace(h));
  }
  // The query alone first: cheap, and it does not read the body.
  httpapi::FormValues query;
  httpapi::ParseUrlEncoded(r.raw_query, query);
  if (std::string_view q = FirstOrEmpty(query, "auth"); !q.empty()) return std::string(q);

  // The request's shared parse, so the handler's own decoding sees the same fields later.
  const httpapi::ParsedForm& form = r.Form();
  if (form.error) return {};
  if (const std::string* b = form.body.First("auth")) return *b;
  return std::string(FirstOrEmpty(form.query, "auth"));
}

}  // namespace meritbook::auth
