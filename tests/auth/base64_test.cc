#include "auth/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace meritbook::auth {
namespace {

// Expected texts from `printf '<bytes>' | basenc --base64url` with the "=" padding removed
// (RFC 4648 test vectors plus bytes that use "-" and "_").
struct Vector {
  const char* name;
  std::string bytes;
  std::string text;
};

const Vector kVectors[] = {
    {"empty", "", ""},
    {"one byte", "f", "Zg"},
    {"two bytes", "fo", "Zm8"},
    {"three bytes", "foo", "Zm9v"},
    {"four bytes", "foob", "Zm9vYg"},
    {"five bytes", "fooba", "Zm9vYmE"},
    {"six bytes", "foobar", "Zm9vYmFy"},
    {"url-safe pair", "\xfb\xff", "-_8"},
    {"url-safe triple", "\xfb\xff\xfe", "-__-"},
    {"payload", "900001|student", "OTAwMDAxfHN0dWRlbnQ"},
};

TEST(Base64URLTest, EncodesAndDecodesKnownVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Base64URLEncode(v.bytes), v.text);
    std::optional<std::string> dec = Base64URLDecode(v.text);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, v.bytes);
  }
}

TEST(Base64URLTest, RoundTripsEveryByteAtEveryRemainder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n < 8; ++n) {
    std::string data = all.substr(n);
    std::string enc = Base64URLEncode(data);
    EXPECT_EQ(enc.size(), (data.size() * 4 + 2) / 3) << n;
    EXPECT_EQ(enc.find('='), std::string::npos) << n;
    EXPECT_EQ(Base64URLDecode(enc), data) << n;
  }
}

TEST(Base64URLTest, AcceptsNonZeroUnusedLowBits) {
  // "Zg" and "Zh".."Zv" differ only in the 4 unused bits; "OTAwMDAxfHN0dWRlbnQ" and "...R"
  // only in the 2 unused bits (GNU basenc decodes them alike too).
  EXPECT_EQ(Base64URLDecode("Zh"), "f");
  EXPECT_EQ(Base64URLDecode("Zv"), "f");
  EXPECT_EQ(Base64URLDecode("Zm9"), "fo");
  EXPECT_EQ(Base64URLDecode("OTAwMDAxfHN0dWRlbnR"), "900001|student");
  EXPECT_EQ(Base64URLDecode("OTAwMDAxfHN0dWRlbnT"), "900001|student");
}

TEST(Base64URLTest, RejectsBadLengthAndForeignCharacters) {
  const char* bad[] = {
      "Z",       // 4k+1
      "Zm9vY",   // 4k+1
      "Zg==",    // padding is not part of the alphabet
      "Zm8=",    //
      "+/8",     // standard alphabet
      "Zm 9v",   // blank
      "Zm9v\n",  // line feed
      "Zm.v",    //
  };
  for (const char* b : bad) EXPECT_FALSE(Base64URLDecode(b).has_value()) << b;
  EXPECT_FALSE(Base64URLDecode(std::string("Zm\0v", 4)).has_value());
}

}  // namespace
}  // namespace meritbook::auth
