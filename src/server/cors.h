// cors.h: the cross-origin layer in front of the API.
//
// For a request whose "Origin" is permitted it sets six response headers (and lets a page's
// script read a download's file name); to every other request it answers "Vary: Origin", since
// the reply would differ for a permitted origin and a browser's cache must not serve one for
// the other. It answers every "OPTIONS" request itself with 204, and hands everything else to
// the next handler:
//
//   server::Handler h = server::CorsMiddleware(server::OriginSet(cfg.cors.allowed_origins),
//                                              [&api](auto& w, auto& r) { api.ServeHttp(w, r); });
//   h(w, r);
//
// Thread-safety: an OriginSet and the handler built from it are immutable and shared freely.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace meritbook::server {

// Handler is a request -> response function; the server's only handler is the CORS layer.
using Handler = std::function<void(http::Response&, http::Request&)>;

// OriginSet is the set of allowed origins, compared byte for byte (no case folding, no
// trimming, no trailing-slash or default-port normalisation). An empty set allows any origin.
class OriginSet {
 public:
  OriginSet() = default;
  explicit OriginSet(const std::vector<std::string>& origins);

  // Allows tells whether a request carrying `origin` gets the cross-origin headers; an empty
  // origin never does.
  bool Allows(std::string_view origin) const;

 private:
  std::set<std::string, std::less<>> origins_;
};

// SetCorsHeaders sets the six cross-origin headers on `w` (replacing earlier values) when the
// first "Origin" value of `r` is allowed; otherwise sets only "Vary: Origin".
void SetCorsHeaders(const OriginSet& allowed, const http::Request& r, http::Response& w);

// IsPreflight tells whether the CORS layer answers `r` itself: its method is exactly "OPTIONS".
bool IsPreflight(const http::Request& r);

// CorsMiddleware returns the handler that sets the headers, answers "OPTIONS" with 204 and
// no body (whatever the path), and passes every other request to `next`. A reply of `next`
// that names a file ("Content-Disposition") to an allowed origin also gets
// "Access-Control-Expose-Headers: Content-Disposition".
Handler CorsMiddleware(OriginSet allowed, Handler next);

}  // namespace meritbook::server
