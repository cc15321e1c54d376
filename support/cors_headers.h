// cors_headers.h: the headers a reply to an allowed cross-origin request carries, first and in
// this order, for the tests of the CORS layer and of the server that runs it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace meritbook::test_support {

inline std::vector<std::pair<std::string, std::string>> CorsHeaders(const std::string& origin) {
  return {
      {"Access-Control-Allow-Origin", origin},
      {"Access-Control-Allow-Credentials", "true"},
      {"Vary", "Origin"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "Authorization, X-Auth-Token, Content-Type, X-Requested-With, Accept"},
      {"Access-Control-Max-Age", "86400"},
  };
}

}  // namespace meritbook::test_support
