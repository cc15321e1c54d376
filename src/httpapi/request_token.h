// request_token.h: where a request carries the caller's bearer token.
//
//   std::string token = httpapi::ExtractToken(request);
//   auto caller = authenticator.Resolve(token);
//
// Thread-safety: plain functions over the request.
#pragma once

#include <string>

#include "http/message.h"

namespace meritbook::httpapi {

// ExtractToken finds the token in a request: "Authorization" (with or without "Bearer "),
// then "X-Auth-Token", then the query parameter "auth", then the URL-encoded form field
// "auth". Empty when there is none. A present "Authorization" decides alone, even blank.
std::string ExtractToken(const http::Request& r);

// ClientOf gives the client's address as sessions and sign-in events record it: the one
// place that decides which address that is.
std::string ClientOf(const http::Request& r);

}  // namespace meritbook::httpapi
