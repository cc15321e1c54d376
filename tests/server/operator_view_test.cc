// The operators' view of the program, run as a child process (MERITBOOK_BINARY) and reached
// through real sockets: the access log writes one line per request answered and never a
// token or key, the metrics page counts requests, saves and connections behind the health
// check key, and neither shows itself unless configured.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/program_fixture.h"
#include "support/loopback_fixture.h"
#include "support/testutil.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Conn;
using test_support::HttpRequest;
using test_support::Reply;

constexpr char kHealthKey[] = "hk-S3CRET-0001";
constexpr char kDemoPassword[] = "pw-S3CRET-0002";
constexpr char kPageType[] = "text/plain; version=0.0.4; charset=utf-8";

class OperatorViewTest : public test_support::ProgramTest {
 protected:
  // Start runs the program with the given lines of its "server" section, the health check
  // key and the demo password set.
  bool Start(const std::string& server_section) {
    return ProgramTest::Start(server_section, std::string("healthcheck_key: \"") + kHealthKey +
                                                  "\"\ndemo_password: \"" + kDemoPassword + "\"\n");
  }

  // AccessLines gives the log's access lines once there are at least `n` of them (or 10 s
  // have passed): a line is written once its reply is sent, which may be after the client
  // has read it.
  std::vector<std::string> AccessLines(size_t n) const {
    std::vector<std::string> lines;
    for (auto until = Clock::now() + 10s;;) {
      lines.clear();
      std::istringstream in(Log());
      for (std::string line; std::getline(in, line);) {
        if (line.find(" access: ") != std::string::npos) lines.push_back(line);
      }
      if (lines.size() >= n || Clock::now() > until) return lines;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::optional<Reply> Get(const std::string& target) {
    Conn c(port_, 10s);
    return c.Roundtrip(HttpRequest("GET", target));
  }
};

// Fields splits a line at blanks.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST_F(OperatorViewTest, AccessLogHasOneLinePerRequestAndNoSecret) {
  ASSERT_TRUE(Start("  access_log: true\n")) << Log();
  const std::string token = Token();
  const struct {
    const char* label;
    std::string request;
    bool head;
    int status;
    std::string logged;  // method and target as the line shows them
  } kCases[] = {
      {"token in the query", HttpRequest("GET", "/export2/portfolio.php?auth=" + token), false, 200,
       "GET /export2/portfolio.php?auth=-"},
      {"token under a percent-encoded name",
       HttpRequest("GET", "/export2/portfolio.php?x=1&%61uth=" + token), false, 200,
       "GET /export2/portfolio.php?x=1&%61uth=-"},
      {"token in a header", HttpRequest("GET", "/export2/portfolio.php", token), false, 200,
       "GET /export2/portfolio.php"},
      {"health key", HttpRequest("GET", std::string("/health?key=") + kHealthKey), false, 200,
       "GET /health?key=-"},
      {"repeated, with semicolons",
       HttpRequest("GET", "/nope?auth=S3CRET-A;key=S3CRET-B&AUTH=S3CRET-C"), false, 404,
       "GET /nope?auth=-;key=-&AUTH=-"},
      {"sign-in with a password in the body",
       test_support::FormPost("/export2/login.php", "",
                              std::string("login=student&password=") + kDemoPassword),
       false, 200, "POST /export2/login.php"},
      {"HEAD", HttpRequest("HEAD", "/?key=S3CRET-D"), true, 200, "HEAD /?key=-"},
      {"refused for a bad escape in the path", HttpRequest("GET", "/%zz?auth=S3CRET-E"), false, 400,
       "GET /%zz?auth=-"},
      {"refused before the request line was read", "NOT HTTP AT ALL\r\n\r\n", false, 400, "- -"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& tc = kCases[i];
    SCOPED_TRACE(tc.label);
    Conn c(port_, 10s);
    std::optional<Reply> r = c.Roundtrip(tc.request, tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << r->body;
    // Each line comes before the next request is sent, so the lines are in request order.
    std::vector<std::string> lines = AccessLines(i + 1);
    ASSERT_EQ(lines.size(), i + 1) << Log();
    // "<date> <time> access: <client> <method> <target> <status> <bytes> <duration>"
    std::vector<std::string> f = Fields(lines[i]);
    ASSERT_EQ(f.size(), 9u) << lines[i];
    EXPECT_EQ(f[3], "127.0.0.1");
    EXPECT_EQ(f[4] + " " + f[5], tc.logged);
    EXPECT_EQ(f[6], std::to_string(tc.status));
    EXPECT_EQ(f[7], tc.head ? "0" : r->Header("Content-Length").value_or("?"));
    EXPECT_TRUE(f[8].ends_with("ms")) << f[8];
  }
  std::this_thread::sleep_for(200ms);  // nothing more comes
  EXPECT_EQ(AccessLines(0).size(), std::size(kCases));

  const std::string log = Log();
  for (const std::string& secret :
       {token, std::string(kHealthKey), std::string(kDemoPassword), std::string("S3CRET")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows " << secret << ":\n" << log;
  }
}

// Parse reads a metrics page into its samples by series ("name{labels}"), checking the text
// format on the way: each sample's family is typed before it, and no series repeats.
std::map<std::string, double> Parse(const std::string& page) {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ")) continue;
    if (line.starts_with("# TYPE ")) {
      std::vector<std::string> f = Fields(line);
      EXPECT_EQ(f.size(), 4u) << line;
      if (f.size() == 4) types[f[2]] = f[3];
      continue;
    }
    const size_t blank = line.rfind(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    if (blank == std::string::npos) continue;
    const std::string series = line.substr(0, blank);
    char* end = nullptr;
    const double value = std::strtod(line.c_str() + blank + 1, &end);
    EXPECT_EQ(*end, '\0') << line;
    std::string family = series.substr(0, series.find('{'));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (!types.contains(family) && family.ends_with(suffix)) {
        family.resize(family.size() - std::string_view(suffix).size());
      }
    }
    EXPECT_TRUE(types.contains(family)) << "no TYPE before " << line;
    EXPECT_TRUE(samples.emplace(series, value).second) << "repeated: " << line;
  }
  return samples;
}

double Value(const std::map<std::string, double>& samples, const std::string& series) {
  auto it = samples.find(series);
  return it == samples.end() ? 0 : it->second;
}

std::string Requests(const std::string& route, int status) {
  return "meritbook_requests_total{route=\"" + route + "\",status=\"" + std::to_string(status) +
         "\"}";
}

TEST_F(OperatorViewTest, MetricsPageAnswersOnlyToTheHealthKey) {
  ASSERT_TRUE(Start("  metrics: true\n")) << Log();
  const struct {
    const char* label;
    std::string request;
  } kRefused[] = {
      {"no key", HttpRequest("GET", "/metrics")},
      {"empty key", HttpRequest("GET", "/metrics?key=")},
      {"wrong key", HttpRequest("GET", "/metrics?key=wrong")},
      {"the key and more", HttpRequest("GET", std::string("/metrics?key=") + kHealthKey + "x")},
      {"the key in a body",
       test_support::FormPost("/metrics", "", std::string("key=") + kHealthKey)},
  };
  for (const auto& tc : kRefused) {
    SCOPED_TRACE(tc.label);
    Conn c(port_, 10s);
    std::optional<Reply> r = c.Roundtrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "Forbidden\n\n");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A request is counted once its reply has gone out, which its client may see first: the
  // page is asked for again until the last refusal shows (or for a few seconds).
  std::map<std::string, double> samples;
  for (int i = 0; i < 300; ++i) {
    std::optional<Reply> page = Get(std::string("/metrics?key=") + kHealthKey);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->Header("Content-Type"), kPageType);
    samples = Parse(page->body);
    if (Value(samples, Requests("/metrics", 403)) >= std::size(kRefused)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Value(samples, Requests("/metrics", 403)), std::size(kRefused));
}

TEST_F(OperatorViewTest, MetricsCountRequestsSavesAndConnections) {
  ASSERT_TRUE(Start("  metrics: true\n")) << Log();
  Conn scraper(port_, 10s);
  auto scrape = [&] {
    std::optional<Reply> r =
        scraper.Roundtrip(HttpRequest("GET", std::string("/metrics?key=") + kHealthKey));
    EXPECT_TRUE(r && r->status == 200);
    return r ? Parse(r->body) : std::map<std::string, double>();
  };
  const std::map<std::string, double> before = scrape();

  // Clients on kept-alive connections at once, so that counts from several threads meet.
  constexpr int kClients = 4;
  constexpr int kIndexEach = 10;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this] {
      Conn c(port_, 10s);
      for (int n = 0; n < kIndexEach; ++n) {
        std::optional<Reply> r = c.Roundtrip(HttpRequest("GET", "/"));
        EXPECT_TRUE(r && r->status == 200);
      }
      for (int n = 0; n < 2; ++n) {
        std::optional<Reply> r = c.Roundtrip(HttpRequest("GET", "/nope/" + std::to_string(n)));
        EXPECT_TRUE(r && r->status == 404);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  std::optional<Reply> script = Get("/portfolio/a/faculty.php");
  ASSERT_TRUE(script && script->status == 200);
  {
    Conn c(port_, 10s);
    std::optional<Reply> added = c.Roundtrip(test_support::FormPost(
        "/export/set-doc.php", Token(), "act=add&name=n&desc=d&date=2024-05-06&type=2"));
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << added->body;
  }

  // A request is counted once its reply is sent, which may be after its client read it.
  const double index_want = Value(before, Requests("/", 200)) + kClients * kIndexEach;
  std::map<std::string, double> after = scrape();
  for (auto until = Clock::now() + 10s;
       Clock::now() < until && (Value(after, Requests("/", 200)) < index_want ||
                                Value(after, "meritbook_open_connections") > 1);) {
    std::this_thread::sleep_for(20ms);
    after = scrape();
  }
  EXPECT_EQ(Value(after, Requests("/", 200)), index_want);
  EXPECT_EQ(Value(after, Requests("other", 404)) - Value(before, Requests("other", 404)),
            2 * kClients);
  EXPECT_EQ(Value(after, Requests("/portfolio/", 200)), 1);
  EXPECT_EQ(Value(after, Requests("/export/set-doc.php", 200)), 1);
  EXPECT_GE(Value(after, Requests("/metrics", 200)), 1);
  // Only the scraper's connection is left open.
  EXPECT_EQ(Value(after, "meritbook_open_connections"), 1);

  // The request histogram is cumulative and its last bucket is its count.
  double last = 0;
  for (const char* le : {"0.001", "0.005", "0.01", "0.05", "0.1", "0.5", "1", "5", "+Inf"}) {
    const double n =
        Value(after, std::string("meritbook_request_duration_seconds_bucket{le=\"") + le + "\"}");
    EXPECT_GE(n, last) << "le " << le;
    last = n;
  }
  EXPECT_EQ(last, Value(after, "meritbook_request_duration_seconds_count"));
  EXPECT_GE(last - Value(before, "meritbook_request_duration_seconds_count"),
            kClients * (kIndexEach + 2) + 2);
  EXPECT_GT(Value(after, "meritbook_request_duration_seconds_sum"), 0);

  // The save of the new document, and the dataset it left: the demo's three students, and
  // their three documents with the new one.
  EXPECT_GE(Value(after, "meritbook_saves_total") - Value(before, "meritbook_saves_total"), 1);
  EXPECT_EQ(Value(after, "meritbook_save_errors_total"), 0);
  EXPECT_EQ(Value(after, "meritbook_save_duration_seconds_count"),
            Value(after, "meritbook_saves_total"));
  EXPECT_EQ(Value(after, "meritbook_dataset_users"), 3);
  EXPECT_EQ(Value(after, "meritbook_dataset_documents"), 4);
  EXPECT_EQ(Value(after, "meritbook_data_file_bytes"),
            static_cast<double>(std::filesystem::file_size(dir_ / "data/data.json")));
}

TEST_F(OperatorViewTest, OffByDefaultTheLogAndTheRepliesStayAsTheyWere) {
  ASSERT_TRUE(Start("")) << Log();
  std::optional<Reply> unknown = Get("/nope");
  std::optional<Reply> page = Get(std::string("/metrics?key=") + kHealthKey);
  std::optional<Reply> index = Get("/?auth=S3CRET");
  ASSERT_TRUE(unknown && page && index);
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->body, unknown->body);
  EXPECT_EQ(page->Header("Content-Type"), unknown->Header("Content-Type"));
  EXPECT_EQ(index->status, 200);
  std::this_thread::sleep_for(200ms);
  const std::string log = Log();
  EXPECT_EQ(log.find("access:"), std::string::npos) << log;
  EXPECT_EQ(log.find("S3CRET"), std::string::npos) << log;
}

}  // namespace
}  // namespace meritbook::server
