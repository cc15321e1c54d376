// The access log's line: the secrets a target carries never reach it, and one request stays
// one line.
#include "server/access_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;

TEST(RedactTargetTest, HidesTheValuesOfAuthAndKey) {
  const struct {
    const char* label;
    std::string target;
    std::string want;
  } kCases[] = {
      {"no query", "/export2/portfolio.php", "/export2/portfolio.php"},
      {"other parameters kept", "/x?a=1&b=two", "/x?a=1&b=two"},
      {"auth and key", "/?auth=T0K&key=K3Y&a=1", "/?auth=-&key=-&a=1"},
      {"repeated", "/?auth=A1&auth=A2&key=K1&key=K2", "/?auth=-&auth=-&key=-&key=-"},
      {"semicolon separates", "/?a=1;auth=A1;key=K1", "/?a=1;auth=-;key=-"},
      {"percent-encoded name", "/?%61uth=A1&k%65y=K1&%61%75%74%68=A2",
       "/?%61uth=-&k%65y=-&%61%75%74%68=-"},
      {"capitals", "/?AUTH=A1&Key=K1", "/?AUTH=-&Key=-"},
      {"undecodable name", "/?%zz=A1&a%=B1", "/?%zz=-&a%=-"},
      {"value with = and %", "/?auth=a=b%3Dc&x=1", "/?auth=-&x=1"},
      {"empty value stays empty", "/?auth=&key", "/?auth=&key"},
      {"names merely alike", "/?author=A&keys=K&xauth=X", "/?author=A&keys=K&xauth=X"},
      {"second question mark is in the value", "/?auth=A?key=B", "/?auth=-"},
      {"non-printable bytes escaped", "/\xd0\xbf?q=a b\r\n", "/%D0%BF?q=a%20b%0D%0A"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(RedactTarget(tc.target), tc.want);
  }
}

TEST(RedactTargetTest, CutsALongTargetAfterRedacting) {
  const std::string secret = "S3CRET";
  const std::string target = "/?" + std::string(5000, 'a') + "=1&auth=" + secret;
  const std::string out = RedactTarget(target);
  EXPECT_EQ(out.size(), 4096u + 3);
  EXPECT_TRUE(out.ends_with("...")) << out.substr(out.size() - 10);
  EXPECT_EQ(out.find(secret), std::string::npos);
  const std::string tail_secret = "/?auth=" + std::string(5000, 'z');
  EXPECT_EQ(RedactTarget(tail_secret), "/?auth=-");
}

TEST(AccessLineTest, WritesEveryFieldOrADash) {
  const struct {
    const char* label;
    AnsweredRequest a;
    std::string want;
  } kCases[] = {
      {"a whole reply",
       {"127.0.0.1", "GET", "/health?key=hk", 200, 1234, 3'214'567ns},
       "access: 127.0.0.1 GET /health?key=- 200 1234 3.214ms"},
      {"refused before the request line was read",
       {"::1", "", "", 400, 15, 12us},
       "access: ::1 - - 400 15 0.012ms"},
      {"a reply cut off",
       {"10.0.0.2", "POST", "/x", 200, std::nullopt, 2s},
       "access: 10.0.0.2 POST /x 200 - 2000.000ms"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(AccessLine(tc.a), tc.want);
  }
}

TEST(ClientAddressTest, WritesAMappedIpv4AddressAsIpv4) {
  EXPECT_EQ(ClientAddress(boost::asio::ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(ClientAddress(boost::asio::ip::make_address("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(ClientAddress(boost::asio::ip::make_address("127.0.0.1")), "127.0.0.1");
}

}  // namespace
}  // namespace meritbook::server
