#include "auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/base64.h"
#include "base/text.h"

namespace meritbook::auth {

namespace {

constexpr std::string_view kPrefix = "zyddemo.";
constexpr size_t kSigLen = 16;

bool IsPayloadChar(char c) { return base::IsAsciiAlnum(c) || c == '-' || c == '_'; }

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
    if (base::HexDigitValue(c) < 0 || (c >= 'A' && c <= 'F')) return std::nullopt;
  }
  return SignedParts{payload, sig};
}

}  // namespace

std::string TokenSigner::Signature(std::string_view payload) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // A failure (out of memory) gives an empty signature, which never matches a token's.
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac,
           &mac_len) == nullptr ||
      mac_len < kSigLen / 2) {
    return {};
  }
  return base::LowerHex(mac, kSigLen / 2);
}

std::string TokenSigner::IssueToken(std::string_view vy_id, std::string_view login) const {
  std::string payload;
  payload.reserve(vy_id.size() + 1 + login.size());
  payload.append(vy_id).append("|").append(login);
  std::string token(kPrefix);
  token += Base64URLEncode(payload);
  token += '.';
  token += Signature(payload);
  return token;
}

SignedCheck CheckSignedToken(const TokenSigner& signer, std::string_view t) {
  std::optional<SignedParts> parts = MatchSigned(t);
  if (!parts) return {};
  SignedCheck out;
  out.signed_shape = true;
  std::optional<std::string> payload = Base64URLDecode(parts->payload);
  if (!payload) return out;
  size_t bar = payload->find('|');
  if (bar == std::string::npos) return out;
  std::string want = signer.Signature(*payload);
  if (want.size() != kSigLen || CRYPTO_memcmp(want.data(), parts->sig.data(), kSigLen) != 0) {
    return out;
  }
  out.user = models::AuthUser{payload->substr(0, bar), payload->substr(bar + 1)};
  return out;
}

}  // namespace meritbook::auth
