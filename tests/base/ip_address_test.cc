#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace meritbook::base {
namespace {

TEST(IpAddress, ParsesPlainAddressesOnly) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // IPv4-mapped is IPv4
      {"", nullptr},
      {" 127.0.0.1", nullptr},
      {"127.0.0.1:80", nullptr},
      {"[::1]", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"010.0.0.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"unknown", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    std::optional<IpAddress> a = IpAddress::Parse(tc.text);
    if (tc.want == nullptr) {
      // The message is evaluated only when the expectation fails, that is when a holds an address,
      // so the dereference never meets an empty optional.
      EXPECT_FALSE(a) << a->ToString();
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->ToString(), tc.want);
    }
  }
}

TEST(IpNetwork, MatchesAddressesInsideTheBlock) {
  struct Case {
    const char* net;
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // as a dual-stack listener sees it
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7/31", "192.0.2.6", true},  // host bits beyond the prefix are ignored
      {"192.0.2.0/25", "192.0.2.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.net) + " holds " + tc.addr);
    std::optional<IpNetwork> n = IpNetwork::Parse(tc.net);
    std::optional<IpAddress> a = IpAddress::Parse(tc.addr);
    // Both must parse before the match, since the next line dereferences them.
    ASSERT_TRUE(n && a);
    EXPECT_EQ(n->Contains(*a), tc.want);
  }
  // Printing clears the host bits, and a block given without a length gets the full one, 128 for
  // IPv6.
  EXPECT_EQ(IpNetwork::Parse("10.1.2.3/8")->ToString(), "10.0.0.0/8");
  EXPECT_EQ(IpNetwork::Parse("2001:db8::1")->ToString(), "2001:db8::1/128");
}

TEST(IpNetwork, RefusesMalformedBlocks) {
  for (const char* text :
       {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8/8",
        "10.0.0.0/ 8", "10.0.0.0/0x8", "10.0.0.0/0008", "example.org/8"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IpNetwork::Parse(text));
  }
}

}  // namespace
}  // namespace meritbook::base
