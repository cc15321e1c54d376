// token.h: signed bearer tokens and stored sessions.
//
// A token is "zyddemo." + base64url(payload, unpadded) + "." + 16 hex digits, where the
// payload is "<VyID>|<login>" and the digits are the first 8 bytes of
// HMAC-SHA256(payload, secret). Tokens of other shapes are looked up in the stored sessions.
//
//   auth::TokenSigner signer(cfg.token_secret);
//   std::string t = signer.IssueToken("900001", "student");
//   models::Result<std::optional<models::AuthUser>> u = auth::ResolveToken(signer, t, store);
//
// Thread-safety: a TokenSigner is immutable after construction and shared freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"
#include "storage/store.h"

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

// ResolveToken gives the caller a token stands for: a signed token is verified without the
// store; a token of another shape is looked up in the stored sessions (a Load). None when
// the token identifies nobody. Errors: the sessions cannot be read (the store's error), which
// is a failure of the server, not of the caller's credentials.
models::Result<std::optional<models::AuthUser>> ResolveToken(const TokenSigner& signer,
                                                             std::string_view token,
                                                             storage::Store& store);

}  // namespace meritbook::auth
