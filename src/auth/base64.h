// base64.h: unpadded URL-safe Base64 (RFC 4648 section 5 alphabet, no "=").
//
//   std::string enc = auth::Base64URLEncode("900001|student");   // "OTAwMDAxfHN0dWRlbnQ"
//   std::optional<std::string> dec = auth::Base64URLDecode(enc);
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meritbook::auth {

// Base64URLEncode encodes `data` with the alphabet "A-Z a-z 0-9 - _" and no padding:
// ceil(4n/3) characters for n bytes.
std::string Base64URLEncode(std::string_view data);

// Base64URLDecode decodes unpadded URL-safe Base64. Gives nullopt for a character outside
// the alphabet ("=" included) or a length that leaves a remainder of 1 when divided by 4.
// The unused low bits of the last character need not be zero, so several texts decode to
// the same bytes.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace meritbook::auth
