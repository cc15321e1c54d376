// Compressed replies: the Accept-Encoding rules, the decision which replies are compressed,
// and gzip round trips checked by libdeflate's own decompressor.
#include "http/compress.h"

#include <fcntl.h>
#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/gunzip.h"
#include "http/reply.h"

namespace meritbook::http {
namespace {

using test_support::Gunzip;

// JsonOfSize: a JSON array of exactly `n` bytes (n >= 3) that compresses well.
std::string JsonOfSize(size_t n) {
  std::string s = "[";
  while (s.size() + 2 < n) s += s.size() % 7 == 0 ? "1," : "0,";
  s.resize(n - 2);
  s += "0]";
  return s;
}

// RandomBytes: bytes that gzip cannot shrink.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(AcceptsGzipTest, WeightsAndCodings) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"gzip;q=0", false},
      {"GZIP; q=0.5", true},
      {"deflate", false},
      {"*", true},
      {"*;q=0, gzip", true},
      {"gzip;q=0, *", false},
      {"identity", false},
      {"", false},
      {"\x01;;==,,q=\xff", false},
      {"gzip, deflate, br, zstd", true},    // what browsers send
      {"x-gzip", true},                     // the old name of gzip
      {"gzip;q=0.000", false},              // zero with decimals
      {"gzip;Q=0", false},                  // the parameter name in any case
      {"gzip ; q = 0", false},              // blanks around the separators
      {"deflate, gzip;q=0.001", true},      // the smallest weight still accepts
      {"gzip;q=1.5", false},                // malformed weight: the entry does not count
      {"gzip;q=0.0001", false},             // four decimals are malformed
      {"gzip;q=", false},                   //
      {"gzip;level=9", true},               // another parameter is ignored
      {"identity;q=1, gzip;q=0.5", false},  // identity preferred
      {"gzip;q=0.5, identity;q=0.5", true},
      {"*;q=0.5, gzip;q=0.4", false},  // "*" stands for identity too
      {"gzip, gzip;q=0", true},        // the first entry of a coding counts
      {" , gzip ,", true},             // empty list elements
      {"gzipx", false},
      {"\"gzip\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.value), c.want) << "Accept-Encoding: " << c.value;
  }
}

TEST(AcceptsGzipTest, EveryAcceptEncodingFieldCounts) {
  Headers h;
  EXPECT_FALSE(AcceptsGzip(h)) << "no field: the reply as it is";
  h.Add("Accept-Encoding", "identity");
  h.Add("accept-encoding", "gzip");
  EXPECT_TRUE(AcceptsGzip(h));

  Headers refused;
  refused.Add("Accept-Encoding", "gzip;q=0");
  refused.Add("Accept-Encoding", "gzip");
  EXPECT_FALSE(AcceptsGzip(refused));
}

TEST(IsCompressibleTypeTest, TextualTypes) {
  struct Case {
    const char* type;
    bool want;
  } cases[] = {
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/plain; charset=utf-8", true},
      {"text/csv", true},
      {"text/html", true},
      {"application/javascript", true},
      {"application/xml", true},
      {"image/svg+xml", true},
      {"application/problem+json", true},
      {"application/atom+xml", true},
      {"application/octet-stream", false},
      {"application/pdf", false},
      {"image/png", false},
      {"application/zip", false},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false},
      {"", false},
      {"json", false},
      {"text/plain; charset", false},  // malformed
  };
  for (const Case& c : cases) EXPECT_EQ(IsCompressibleType(c.type), c.want) << c.type;
}

// Which replies are compressed, for a request that accepts gzip and for one that refuses it.
TEST(CompressReplyTest, DecisionTable) {
  const std::string json = "application/json; charset=utf-8";
  struct Case {
    const char* label;
    const char* method;
    int status;
    std::string type;
    std::string body;
    bool coded = false;  // "Content-Encoding: br" set by the handler
    bool file = false;   // the reply streams a file
    bool want_vary;
    bool want_gzip;  // when the request accepts gzip
  } cases[] = {
      {"JSON over 1 KiB", "GET", 200, json, JsonOfSize(4000), false, false, true, true},
      {"POST reply", "POST", 200, json, JsonOfSize(4000), false, false, true, true},
      {"1025 bytes", "GET", 200, json, JsonOfSize(1025), false, false, true, true},
      {"exactly 1 KiB", "GET", 200, json, JsonOfSize(1024), false, false, false, false},
      {"small", "GET", 200, json, "[]\n", false, false, false, false},
      {"error status", "GET", 404, json, JsonOfSize(4000), false, false, true, true},
      {"plain text 500", "GET", 500, "text/plain; charset=utf-8", JsonOfSize(4000), false, false,
       true, true},
      {"HEAD", "HEAD", 200, json, JsonOfSize(4000), false, false, false, false},
      {"204", "GET", 204, json, JsonOfSize(4000), false, false, false, false},
      {"304", "GET", 304, json, JsonOfSize(4000), false, false, false, false},
      {"binary type", "GET", 200, "application/octet-stream", JsonOfSize(4000), false, false, false,
       false},
      {"no type", "GET", 200, "", JsonOfSize(4000), false, false, false, false},
      {"already coded", "GET", 200, json, JsonOfSize(4000), true, false, false, false},
      {"file download", "GET", 200, "text/plain", JsonOfSize(4000), false, true, false, false},
      {"does not shrink", "GET", 200, "text/plain", RandomBytes(4000), false, false, true, false},
  };
  for (const Case& c : cases) {
    for (const char* accept : {"gzip", "gzip;q=0"}) {
      SCOPED_TRACE(std::string(c.label) + ", Accept-Encoding: " + accept);
      Request r = Request::Make(c.method, "/x");
      r.headers.Add("Accept-Encoding", accept);
      Response w;
      w.status = c.status;
      if (!c.type.empty()) w.headers.Set("Content-Type", c.type);
      if (c.coded) w.headers.Set("Content-Encoding", "br");
      w.body = c.body;
      if (c.file) w.file = FileBody{::open("/dev/null", O_RDONLY | O_CLOEXEC), 0};

      CompressReply(r, w);

      const bool gzip = c.want_gzip && std::string_view(accept) == "gzip";
      EXPECT_EQ(w.headers.Get("Vary"), c.want_vary ? "Accept-Encoding" : "");
      EXPECT_EQ(w.headers.Get("Content-Encoding"), gzip ? "gzip" : (c.coded ? "br" : ""));
      EXPECT_EQ(w.status, c.status);
      if (gzip) {
        EXPECT_LT(w.body.size(), c.body.size());
        EXPECT_TRUE(Gunzip(w.body) == c.body);
      } else {
        EXPECT_TRUE(w.body == c.body);
      }
      EXPECT_EQ(w.file.has_value(), c.file);
    }
  }
}

TEST(CompressReplyTest, VaryKeepsOtherNames) {
  struct Case {
    const char* label;
    std::vector<std::string> vary;  // Vary fields before
    std::string want;
  } cases[] = {
      {"none", {}, "Accept-Encoding"},
      {"Origin", {"Origin"}, "Origin, Accept-Encoding"},
      {"already named, other case", {"origin, accept-encoding"}, "origin, accept-encoding"},
      {"star", {"*"}, "*"},
      {"two fields joined", {"Origin", "Cookie"}, "Origin, Cookie, Accept-Encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Request r = Request::Make("GET", "/x");
    Response w;
    for (const std::string& v : c.vary) w.headers.Add("Vary", v);
    WriteJson(w, 200, models::json::Value(std::string(3000, 'a')));
    CompressReply(r, w);
    EXPECT_EQ(w.headers.Get("Vary"), c.want);
    size_t fields = 0;
    for (const auto& f : w.headers.fields()) fields += f.first == "Vary";
    EXPECT_EQ(fields, 1u);
  }
}

TEST(GzipTest, RoundTrips) {
  std::string cyrillic;
  for (int i = 0; i < 2000; ++i)
    cyrillic += "{\"vy_fio\":\"Иванов Алексей\",\"points\":" + std::to_string(i) + "},";
  const std::string inputs[] = {
      "", "a", JsonOfSize(5000), cyrillic, RandomBytes(70000), std::string(1 << 20, '\0')};
  for (const std::string& in : inputs) {
    models::Result<std::string> gz = Gzip(in);
    ASSERT_TRUE(gz.has_value()) << in.size() << " bytes";
    EXPECT_TRUE(Gunzip(*gz) == in) << in.size() << " bytes";
  }
}

// A shared rendering is compressed once: every reply that accepts gzip sends the same bytes
// object, and a reply that does not sends the rendering itself.
TEST(SharedGzipTest, CompressedOnceForAllReplies) {
  auto plain = std::make_shared<const std::string>(JsonOfSize(100000));
  auto shared = std::make_shared<const SharedGzip>(plain);

  std::vector<std::shared_ptr<const std::string>> sent(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sent.size(); ++i) {
    threads.emplace_back([&, i] {
      Request r = Request::Make("POST", "/export/get-students.php");
      r.headers.Add("Accept-Encoding", "gzip");
      Response w;
      WriteSharedJson(w, 200, shared);
      CompressReply(r, w);
      EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip");
      EXPECT_TRUE(w.body.empty());
      sent[i] = w.shared_body;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(sent[0], nullptr);
  for (const auto& s : sent) EXPECT_EQ(s, sent[0]);
  EXPECT_EQ(sent[0], shared->Compressed());
  EXPECT_TRUE(Gunzip(*sent[0]) == *plain);

  Request r = Request::Make("POST", "/export/get-students.php");
  Response w;
  WriteSharedJson(w, 200, shared);
  CompressReply(r, w);
  EXPECT_EQ(w.shared_body, plain);
  EXPECT_EQ(w.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
}

// A reply whose shared body was replaced after the SharedGzip was attached compresses what it
// sends, not the stale form.
TEST(SharedGzipTest, ReplacedBodyIsNotSentAsTheSharedForm) {
  auto shared =
      std::make_shared<const SharedGzip>(std::make_shared<const std::string>(JsonOfSize(5000)));
  Request r = Request::Make("GET", "/x");
  r.headers.Add("Accept-Encoding", "gzip");
  Response w;
  WriteSharedJson(w, 200, shared);
  const std::string other = "[" + std::string(3000, ' ') + "]\n";
  w.shared_body = std::make_shared<const std::string>(other);
  CompressReply(r, w);
  EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip");
  EXPECT_TRUE(Gunzip(w.shared_body ? *w.shared_body : w.body) == other);
}

}  // namespace
}  // namespace meritbook::http
