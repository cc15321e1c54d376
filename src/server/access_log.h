// access_log.h: the access log's line for one answered request, with the secrets a request
// target may carry taken out.
//
//   base::Log(AccessLine({"127.0.0.1", "GET", "/export2/portfolio.php?auth=eyJ...",
//                         200, 1234, took}));
//   // 2024/03/15 10:15:00 access: 127.0.0.1 GET /export2/portfolio.php?auth=- 200 1234 3.214ms
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace meritbook::server {

// AnsweredRequest: what the access log tells of one request.
struct AnsweredRequest {
  std::string_view client;  // the peer's address (ClientAddress)
  std::string_view method;  // empty when the request line could not be read
  std::string_view target;  // as received; empty when the request line could not be read
  int status = 0;
  std::optional<uint64_t> body_bytes;  // none when the reply could not be sent whole
  std::chrono::nanoseconds took{};     // from the request's first byte to the reply's last
};

// AccessLine is "access: <client> <method> <target> <status> <bytes> <ms>ms": the target as
// RedactTarget gives it, "-" for a method or target that is missing and for the bytes of a
// reply cut off, the duration in milliseconds to the microsecond.
std::string AccessLine(const AnsweredRequest& a);

// RedactTarget gives a request target fit for a log: the values of the query parameters
// that may carry a secret are replaced by "-": "auth" (a sign-in token), "code" and "key" (a
// share code, the health check key), and every name holding "pass", "token", "secret" or
// "key" ("password", "old_password", "new_password"). A parameter's name counts however it is
// percent-encoded or capitalised, pairs split at
// "&" and at ";", and every pair of a repeated name is redacted; a name that cannot be
// decoded has its value redacted too. Bytes outside printable ASCII are written as %XX, so
// one request stays on one line, and a target over 4 KiB is cut there (ending in "...").
std::string RedactTarget(std::string_view target);

// ClientAddress writes a peer's address: "127.0.0.1", "::1"; an IPv4 address that reached a
// dual-stack listener as IPv6 ("::ffff:127.0.0.1") is written as IPv4.
std::string ClientAddress(const boost::asio::ip::address& a);

}  // namespace meritbook::server
