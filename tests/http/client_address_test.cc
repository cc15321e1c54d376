#include "http/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace meritbook::http {
namespace {

std::vector<base::IpNetwork> Networks(std::initializer_list<const char*> texts) {
  std::vector<base::IpNetwork> out;
  for (const char* t : texts) out.push_back(*base::IpNetwork::Parse(t));
  return out;
}

TEST(ClientAddress, BelievesOnlyWhatTrustedProxiesAppended) {
  const std::vector<base::IpNetwork> proxies = Networks({"10.0.0.0/8", "2001:db8:1::/48"});
  struct Case {
    const char* label;
    const char* peer;
    std::vector<const char*> xff;  // the "X-Forwarded-For" fields, in order
    const char* want;
  } cases[] = {
      {"direct client", "203.0.113.9", {}, "203.0.113.9"},
      {"direct client naming someone else", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"proxy without the header", "10.0.0.5", {}, "10.0.0.5"},
      {"one proxy", "10.0.0.5", {"203.0.113.9"}, "203.0.113.9"},
      {"client's own claim left of the proxy's",
       "10.0.0.5",
       {"1.1.1.1, 203.0.113.9"},
       "203.0.113.9"},
      {"chain of proxies", "10.0.0.5", {"203.0.113.9, 10.1.1.1, 10.2.2.2"}, "203.0.113.9"},
      {"every hop trusted", "10.0.0.5", {"10.3.3.3, 10.1.1.1"}, "10.3.3.3"},
      {"blanks and tabs", "10.0.0.5", {" 1.1.1.1 ,\t203.0.113.9\t, 10.1.1.1 "}, "203.0.113.9"},
      {"no blanks", "10.0.0.5", {"1.1.1.1,203.0.113.9"}, "203.0.113.9"},
      {"several fields, the last is nearest",
       "10.0.0.5",
       {"1.1.1.1", "203.0.113.9, 10.1.1.1"},
       "203.0.113.9"},
      {"several fields, all trusted in the last",
       "10.0.0.5",
       {"203.0.113.9", "10.1.1.1"},
       "203.0.113.9"},
      {"IPv6 client through an IPv6 proxy", "2001:db8:1::5", {"2001:DB8:2::9"}, "2001:db8:2::9"},
      {"IPv4-mapped proxy peer", "::ffff:10.0.0.5", {"203.0.113.9"}, "203.0.113.9"},
      {"IPv4-mapped forwarded address", "10.0.0.5", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"IPv4-mapped untrusted peer kept as given",
       "::ffff:203.0.113.9",
       {"1.1.1.1"},
       "::ffff:203.0.113.9"},
      {"malformed nearest entry: the proxy", "10.0.0.5", {"203.0.113.9, unknown"}, "10.0.0.5"},
      {"malformed entry behind a trusted hop", "10.0.0.5", {"bogus, 10.1.1.1"}, "10.1.1.1"},
      {"malformed entry left of the client", "10.0.0.5", {"bogus, 203.0.113.9"}, "203.0.113.9"},
      {"entry with a port", "10.0.0.5", {"203.0.113.9:4711"}, "10.0.0.5"},
      {"bracketed IPv6", "10.0.0.5", {"[2001:db8:2::9]"}, "10.0.0.5"},
      {"empty field", "10.0.0.5", {""}, "10.0.0.5"},
      {"trailing comma", "10.0.0.5", {"203.0.113.9,"}, "10.0.0.5"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Headers h;
    h.Add("Host", "x");
    for (const char* v : tc.xff) h.Add("X-Forwarded-For", v);
    EXPECT_EQ(ClientAddress(tc.peer, h, proxies), tc.want);
  }
  Headers lower;
  lower.Add("x-forwarded-for", "203.0.113.9");
  EXPECT_EQ(ClientAddress("10.0.0.5", lower, proxies), "203.0.113.9");
  // Without trusted proxies the header is never read.
  EXPECT_EQ(ClientAddress("10.0.0.5", lower, {}), "10.0.0.5");
}

}  // namespace
}  // namespace meritbook::http
