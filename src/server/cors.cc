#include "server/cors.h"

#include <utility>

namespace meritbook::server {

namespace {

constexpr std::string_view kAllowMethods = "GET, POST, OPTIONS";
constexpr std::string_view kAllowHeaders =
    "Authorization, X-Auth-Token, Content-Type, X-Requested-With, Accept";
constexpr std::string_view kMaxAge = "86400";

}  // namespace

OriginSet::OriginSet(const std::vector<std::string>& origins)
    : origins_(origins.begin(), origins.end()) {}

bool OriginSet::Allows(std::string_view origin) const {
  if (origin.empty()) return false;
  return origins_.empty() || origins_.contains(origin);
}

void SetCorsHeaders(const OriginSet& allowed, const http::Request& r, http::Response& w) {
  std::string_view origin = r.headers.Get("Origin");
  if (!allowed.Allows(origin)) {
    // The headers below depend on the Origin even when they are absent: without Vary a
    // browser serves this reply from its cache to a later cross-origin request, and blocks it.
    w.headers.Set("Vary", "Origin");
    return;
  }
  // Echo the origin, never "*": credentials are allowed, and browsers refuse a wildcard then.
  w.headers.Set("Access-Control-Allow-Origin", origin);
  w.headers.Set("Access-Control-Allow-Credentials", "true");
  w.headers.Set("Vary", "Origin");
  w.headers.Set("Access-Control-Allow-Methods", kAllowMethods);
  w.headers.Set("Access-Control-Allow-Headers", kAllowHeaders);
  w.headers.Set("Access-Control-Max-Age", kMaxAge);
}

bool IsPreflight(const http::Request& r) { return r.method == "OPTIONS"; }

Handler CorsMiddleware(OriginSet allowed, Handler next) {
  return
      [allowed = std::move(allowed), next = std::move(next)](http::Response& w, http::Request& r) {
        SetCorsHeaders(allowed, r, w);
        if (IsPreflight(r)) {
          // The same answer for every pre-flight: the allowed methods and headers are fixed.
          w.status = 204;
          w.body.clear();
          return;
        }
        next(w, r);
        // A page's script sees only the fields it is told it may read; the file name of a
        // download is one it needs.
        if (w.headers.Has("Content-Disposition") && allowed.Allows(r.headers.Get("Origin"))) {
          w.headers.Set("Access-Control-Expose-Headers", "Content-Disposition");
        }
      };
}

}  // namespace meritbook::server
