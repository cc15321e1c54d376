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

// Names are compared after percent-decoding and without regard to case, but written back as they
// came: %61uth is recognised as auth and stays %61uth in the log.
TEST(RedactTargetTest, HidesTheValuesOfAuthAndKey) {
  const struct {
    const char* label;
    std::string target;
    // A value runs to the next & or ;, so "a=b%3Dc" is hidden whole, and so is "A?key=B". A name
    // that cannot be decoded has its value hidden, as nobody can tell what it is. An empty value
    // has nothing to hide and gets no dash.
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
      {"names merely alike", "/?author=A&xauth=X&codes=C", "/?author=A&xauth=X&codes=C"},
      {"second question mark is in the value", "/?auth=A?key=B", "/?auth=-"},
      {"non-printable bytes escaped", "/\xd0\xbf?q=a b\r\n", "/%D0%BF?q=a%20b%0D%0A"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(RedactTarget(tc.target), tc.want);
  }
}

// The login reads its fields from the query too, and share codes travel as "key" and "code":
// any name that may carry a password, a token, a secret or a key is hidden.
TEST(RedactTargetTest, HidesPasswordsTokensSecretsAndShareCodes) {
  const struct {
    const char* label;
    std::string target;
    std::string want;
  } kCases[] = {
      {"login in the query", "/export2/login.php?login=student&password=demo",
       "/export2/login.php?login=student&password=-"},
      {"password change", "/x?old_password=o1&new_password=n1&new_password2=n2",
       "/x?old_password=-&new_password=-&new_password2=-"},
      {"pass alone and within", "/x?pass=p&passwd=p&user_pass=p", "/x?pass=-&passwd=-&user_pass=-"},
      {"tokens", "/x?token=t&access_token=t&X-Auth-Token=t",
       "/x?token=-&access_token=-&X-Auth-Token=-"},
      {"secrets", "/x?secret=s&client_secret=s", "/x?secret=-&client_secret=-"},
      {"keys", "/x?api_key=k&keys=k&healthcheck_key=k", "/x?api_key=-&keys=-&healthcheck_key=-"},
      {"share code to open", "/export2/go.php?key=0123456789ab", "/export2/go.php?key=-"},
      {"share code to revoke", "/export/set-portfolio.php?link=revoke&code=0123456789ab",
       "/export/set-portfolio.php?link=revoke&code=-"},
      {"capitals and percent-encoding", "/x?PassWord=p&%70assword=p&CODE=c",
       "/x?PassWord=-&%70assword=-&CODE=-"},
      {"other fields kept", "/x?login=student&pid=900001&link=list&action=list",
       "/x?login=student&pid=900001&link=list&action=list"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(RedactTarget(tc.target), tc.want);
  }
}

TEST(RedactTargetTest, CutsALongTargetAfterRedacting) {
  const std::string secret = "S3CRET";
  // The parameter name alone is longer than the limit, so the cut falls inside it and the auth
  // parameter is dropped with the rest.
  const std::string target = "/?" + std::string(5000, 'a') + "=1&auth=" + secret;
  const std::string out = RedactTarget(target);
  // 4096 bytes of the target are kept, and the three dots come on top.
  EXPECT_EQ(out.size(), 4096u + 3);
  EXPECT_TRUE(out.ends_with("...")) << out.substr(out.size() - 10);
  EXPECT_EQ(out.find(secret), std::string::npos);
  // The limit applies to the redacted text: 5007 bytes shrink to the 8 of "/?auth=-", so nothing
  // is cut and no dots are added.
  const std::string tail_secret = "/?auth=" + std::string(5000, 'z');
  EXPECT_EQ(RedactTarget(tail_secret), "/?auth=-");
}

TEST(AccessLineTest, WritesEveryFieldOrADash) {
  const struct {
    const char* label;
    AnsweredRequest a;
    // Durations are cut, not rounded, to three decimals of a millisecond: 3214567 ns gives 3.214,
    // where rounding would give 3.215. An empty method or target and an absent size each become a
    // dash, so the number of fields in a line stays the same. The key in the first case shows that
    // the line redacts its target itself.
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
  // A socket that serves both IP versions reports an IPv4 client in this mapped form; writing it
  // as plain IPv4 gives one client one spelling in the log. Real IPv6 addresses stay as they are.
  EXPECT_EQ(ClientAddress(boost::asio::ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(ClientAddress(boost::asio::ip::make_address("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(ClientAddress(boost::asio::ip::make_address("127.0.0.1")), "127.0.0.1");
}

}  // namespace
}  // namespace meritbook::server
