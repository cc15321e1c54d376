// request_token.h: where a request carries the caller's bearer token.
//
//   std::string token = httpapi::ExtractToken(request);
//   auto caller = authenticator.Resolve(token);
//   models::AuditLog audit(httpapi::ActorOf(caller->user, request));
//
// Thread-safety: plain functions over the request.
#pragma once

#include <string>

#include "http/message.h"
#include "models/audit.h"
#include "models/records.h"

namespace meritbook::httpapi {

// ExtractToken finds the token in a request: "Authorization" (with or without "Bearer "),
// then "X-Auth-Token", then the query parameter "auth", then the URL-encoded form field
// "auth". Empty when there is none. A present "Authorization" decides alone, even blank.
std::string ExtractToken(const http::Request& r);

// ClientOf gives the client's address as sessions and sign-in events record it: the one
// place that decides which address that is.
std::string ClientOf(const http::Request& r);

// ActorOf gives who makes a change for the audit trail: the signed-in `caller`, from the
// address ClientOf gives.
models::Actor ActorOf(const models::AuthUser& caller, const http::Request& r);

}  // namespace meritbook::httpapi
