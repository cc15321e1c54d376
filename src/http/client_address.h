// client_address.h: the address of the client a request comes from, seen through the
// reverse proxies the configuration trusts.
//
//   // peer 10.0.0.5 is the proxy; it got the request from 203.0.113.7
//   headers.Add("X-Forwarded-For", "198.51.100.1, 203.0.113.7");
//   ClientAddress("10.0.0.5", headers, cfg.server.trusted_proxies);   // "203.0.113.7"
//
// Only the right-most addresses of "X-Forwarded-For" can be believed: each trusted proxy
// appends the address it got the request from, and whatever lies further left came from the
// client itself.
//
// Thread-safety: a plain function over its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "http/message.h"

namespace meritbook::http {

// ClientAddress gives the client of a request that came over a connection from `peer` (an
// address as IpAddress::ToString writes it). From a peer outside `trusted` that is the peer.
// From a trusted peer it is the right-most address of "X-Forwarded-For" (all its fields, in
// order, as one comma-separated list; blanks around an entry ignored) that is not in
// `trusted`; when every entry is trusted, the left-most. An entry that is not a plain IPv4 or
// IPv6 address (empty, "unknown", with a port) ends the walk: the client is then the last
// trusted address reached, since nothing further left can be told apart from a forgery. The
// result is written as IpAddress::ToString writes it (IPv4-mapped IPv6 as IPv4).
std::string ClientAddress(std::string_view peer, const Headers& headers,
                          const std::vector<base::IpNetwork>& trusted);

}  // namespace meritbook::http
