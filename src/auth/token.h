// token.h: bearer tokens of the signed form, which logins handed out before sessions had
// random tokens (sessions.h) and which other systems holding the key may still sign.
//
// A signed token is "zyddemo." + base64url(payload, unpadded) + "." + 16 hex digits, where
// the payload is "<VyID>|<login>" and the digits are the first 8 bytes of
// HMAC-SHA256(payload, secret).
//
//   auth::TokenSigner signer(cfg.token_secret);
//   std::string t = signer.IssueToken("900001", "student");
//   auth::SignedCheck c = auth::CheckSignedToken(signer, t);  // c.user: 900001, student
//
// Thread-safety: a TokenSigner is immutable after construction and shared freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"

namespace meritbook::auth {

// TokenSigner holds the signing key.
class TokenSigner {
 public:
  explicit TokenSigner(std::string secret) : secret_(std::move(secret)) {}

  // IssueToken gives the token of a user id and login name; always the same for the same
  // pair and key.
  std::string IssueToken(std::string_view vy_id, std::string_view login) const;
  // Signature gives the 16 lower-case hex digits that sign `payload`.
  std::string Signature(std::string_view payload) const;

 private:
  std::string secret_;
};

// SignedCheck: what a text says as a signed token. `signed_shape` tells whether it has the
// signed shape at all; `user` is set when it has and its signature holds.
struct SignedCheck {
  bool signed_shape = false;
  std::optional<models::AuthUser> user;
};

// CheckSignedToken judges `token` (already trimmed) as a signed token, by its signature
// alone: "zyddemo." [A-Za-z0-9_-]+ "." [0-9a-f]{16}, a payload that decodes and holds "|".
SignedCheck CheckSignedToken(const TokenSigner& signer, std::string_view token);

}  // namespace meritbook::auth
