// Slow and idle clients through real sockets: each step of a connection has its own time
// limit (header, idle, body, send), short here. A client that stalls is dropped once its limit
// has passed, never before, while other clients are served throughout; one that is slow but
// keeps going is never cut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpapi/api.h"
#include "support/loopback_fixture.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::Conn;
using test_support::FormPost;
using test_support::HttpRequest;

constexpr auto kHeaderLimit = 1s;
constexpr auto kBodyLimit = 2s;
constexpr auto kSendLimit = 2s;
constexpr auto kIdleLimit = 3s;
// A client that reads slowly keeps only this much of a reply in its kernel buffer.
constexpr int kSmallReceiveBuffer = 64 << 10;
constexpr char kBoundary[] = "B0undary";

class SlowClientsTest : public test_support::LoopbackTest {
 protected:
  void Configure(config::Config& cfg) override {
    cfg.server.header_timeout = kHeaderLimit;
    cfg.server.body_timeout = kBodyLimit;
    cfg.server.send_timeout = kSendLimit;
    cfg.server.idle_timeout = kIdleLimit;
  }

  // UploadHead is the header of a proof upload whose multipart body has `body_size` bytes.
  std::string UploadHead(size_t body_size) const {
    return "POST /uploads/uploadSDp.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Token() +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
  }

  // Upload stores `content` as a proof file of the demo student; returns its name.
  std::string Upload(const std::string& content) {
    const std::string body = test_support::MultipartFile(kBoundary, "big.pdf", content);
    auto r = Connect()->Roundtrip(UploadHead(body.size()) + body);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply to the upload");
    return r ? test_support::JsonString(r->body, "filename").value_or("") : "";
  }

  std::string Download(const std::string& name) const {
    return HttpRequest("GET", "/export/getDocument.php?file=" + name, Token());
  }

  size_t FilesIn(const fs::path& dir) const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // ExpectNoSpillsSoon: a spilled body goes when its connection's session ends, just after
  // the close the client sees.
  void ExpectNoSpillsSoon() {
    for (int i = 0; i < 500 && FilesIn(dir_ / "tmp") != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(FilesIn(dir_ / "tmp"), 0u);
  }
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

TEST_F(SlowClientsTest, StalledClientsAreDroppedAfterTheirLimitsWhileOthersAreServed) {
  const std::string big = Pattern(8u << 20);
  const std::string big_name = Upload(big);
  ASSERT_FALSE(big_name.empty());

  struct Case {
    const char* label;
    std::string opening;         // sent on connecting
    bool opening_answered;       // a whole request, answered 200 before the client stalls
    std::string trickle;         // then sent a byte at a time until the server answers
    std::chrono::seconds limit;  // counted from the connection's start, or the idle's
    int want_status;             // the reply before the close; 0: none
  };
  const std::string upload_start = UploadHead(1'000'000) + std::string(1000, 'u');
  const std::vector<Case> cases = {
      {"a request never begun", "", false, "", kHeaderLimit, 0},
      {"half a header", "GET / HTTP/1.1\r\nHost: x\r\nX-Par", false, "", kHeaderLimit, 408},
      {"a header trickled a byte at a time", "GET / HTTP/1.1\r\n", false,
       "X-Slow: " + std::string(100, 'a'), kHeaderLimit, 408},
      {"a stalled upload body", upload_start, false, "", kBodyLimit, 0},
      {"an idle kept-alive connection", HttpRequest("GET", "/"), true, "", kIdleLimit, 0},
  };

  struct Outcome {
    std::optional<int> status;
    bool closed = false;
    Clock::duration took{};
  };
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      const Case& tc = cases[i];
      Outcome& out = outcomes[i];
      // Clocks start before the server's: before connecting (the server counts from its
      // accept), and for the idle case before the request whose reply starts the idle time.
      auto start = Clock::now();
      Conn c(Port(), 15s);
      if (!c.connected()) return;
      if (tc.opening_answered) start = Clock::now();
      if (!tc.opening.empty() && !c.Send(tc.opening)) return;
      if (tc.opening_answered) {
        auto r = c.Read();
        if (!r || r->status != 200) return;
      }
      for (char byte : tc.trickle) {
        if (c.WaitReadable(200ms) || !c.Send(std::string_view(&byte, 1))) break;
      }
      if (auto r = c.Read()) out.status = r->status;
      out.closed = c.Closed();
      out.took = Clock::now() - start;
    });
  }
  // A reader that asks for the large file and never reads it.
  Conn reader(Port(), 15s, kSmallReceiveBuffer);
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.Send(Download(big_name)));

  // Others are served all along, changes included.
  const std::string token = Token();
  std::atomic<bool> done{false};
  std::thread joiner([&] {
    for (std::thread& t : clients) t.join();
    done = true;
  });
  int served = 0;
  while (!done) {
    Conn c(Port(), 15s);
    auto r = c.Roundtrip(served % 2 == 0 ? HttpRequest("GET", "/")
                                         : FormPost("/export/set-doc.php", token,
                                                    "act=add&name=live" + std::to_string(served)));
    ASSERT_TRUE(r) << "request " << served << " not answered while others stall";
    EXPECT_EQ(r->status, 200) << r->body;
    ++served;
    std::this_thread::sleep_for(50ms);
  }
  joiner.join();
  EXPECT_GE(served, 10);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const Outcome& out = outcomes[i];
    if (cases[i].want_status == 0) {
      EXPECT_FALSE(out.status) << "unexpected reply " << *out.status;
    } else {
      EXPECT_EQ(out.status, cases[i].want_status);
    }
    EXPECT_TRUE(out.closed);
    // Not before the limit (the client's clock started first, so no margin is due); after it
    // within a margin for slow (sanitizer) builds.
    EXPECT_GE(out.took, cases[i].limit);
    EXPECT_LE(out.took, cases[i].limit + 6s);
  }

  // By now the reader has read nothing for longer than the send limit: the server has let it
  // go, and what the kernels held is all there is.
  const std::string got = reader.ReadBytes(big.size() + 4096);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
  EXPECT_LT(got.size(), big.size()) << "the stalled download was sent whole";
  EXPECT_TRUE(reader.Closed());

  // The stalled upload left no temporary file and stored nothing.
  ExpectNoSpillsSoon();
  EXPECT_EQ(FilesIn(dir_ / "uploads/portfolio_docs"), 1u);
  auto d = test_support::ReadDataFile(DataPath());
  ASSERT_TRUE(d) << d.error().message;
  int live = 0;
  for (const models::UserDoc& doc : d->UserDocs.get()) live += doc.Name.starts_with("live");
  EXPECT_EQ(live, served / 2);
}

// An archive is made while it is sent, so its reader holds one of the few archive slots: one
// that stalls is dropped by the send limit like any download, and its slot comes back.
TEST_F(SlowClientsTest, StalledArchiveReadersAreDroppedAndGiveTheirSlotsBack) {
  const std::string name = Upload(Pattern(8u << 20));
  ASSERT_FALSE(name.empty());
  auto added = Connect()->Roundtrip(
      FormPost("/export/set-doc.php", Token(), "act=add&name=n&type=1&img=" + name));
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no reply");
  const std::string archive = HttpRequest("GET", "/export2/portfolio-archive.php", Token());

  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < httpapi::kArchivesAtOnce; ++i) {
    stalled.push_back(std::make_unique<Conn>(Port(), 15s, kSmallReceiveBuffer));
    ASSERT_TRUE(stalled.back()->Send(archive));
    ASSERT_TRUE(stalled.back()->WaitReadable(5s)) << "archive " << i << " has not begun";
  }
  auto busy = Conn(Port(), 15s).Roundtrip(archive);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Retry-After"), "10");
  EXPECT_TRUE(busy->body.starts_with("{\"error\":")) << busy->body;

  // Dropped between one and one and a quarter send limits after the last byte taken: asked
  // again until a slot is free, within a bound generous for a loaded machine.
  std::optional<test_support::Reply> again;
  for (const auto until = Clock::now() + kSendLimit * 5 / 4 + 30s; Clock::now() < until;) {
    again = Conn(Port(), 15s).Roundtrip(archive);
    if (!again || again->status != 503) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_GT(again->body.size(), 8u << 20);
  for (auto& c : stalled) {
    EXPECT_LT(c->ReadBytes(16u << 20).size(), 8u << 20) << "a stalled archive was sent whole";
    EXPECT_TRUE(c->Closed());
  }
}

TEST_F(SlowClientsTest, SlowTransfersThatKeepGoingAreNeverCut) {
  // Each pause is shorter than the limit; all of them together are longer.
  constexpr auto kPause = 1s;
  constexpr int kPauses = 4;
  static_assert(kPause < kSendLimit && kPause < kBodyLimit);
  static_assert(kPauses * kPause > kSendLimit && kPauses * kPause > kBodyLimit);

  const std::string big = Pattern(8u << 20);
  const std::string big_name = Upload(big);
  ASSERT_FALSE(big_name.empty());

  // A download read a mebibyte at a time: the kernels hold less than half the file, so the
  // server's write waits through most pauses.
  std::string downloaded;
  int download_status = 0;
  std::thread download([&] {
    Conn c(Port(), 15s, kSmallReceiveBuffer);
    if (!c.Send(Download(big_name))) return;
    std::string got;
    for (int i = 0; i < kPauses; ++i) {
      got += c.ReadBytes(1u << 20);
      std::this_thread::sleep_for(kPause);
    }
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    download_status = std::atoi(got.c_str() + 9);
    downloaded = got.substr(head_end + 4);
    downloaded += c.ReadBytes(big.size() - downloaded.size());
  });

  // An upload sent in pieces with the same pauses.
  const std::string body = test_support::MultipartFile(kBoundary, "slow.pdf", Pattern(3u << 20));
  auto c = Connect();
  ASSERT_TRUE(c->Send(UploadHead(body.size())));
  const size_t piece = body.size() / kPauses + 1;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::this_thread::sleep_for(kPause);
    ASSERT_TRUE(c->Send(std::string_view(body).substr(at, piece))) << "cut at byte " << at;
  }
  auto r = c->Read();
  ASSERT_TRUE(r) << "the slow upload got no reply";
  EXPECT_EQ(r->status, 200) << r->body;
  const std::string name = test_support::JsonString(r->body, "filename").value_or("");
  EXPECT_EQ(test_support::ReadFile(dir_ / ("uploads/portfolio_docs/" + name)), Pattern(3u << 20));

  download.join();
  EXPECT_EQ(download_status, 200);
  EXPECT_EQ(downloaded.size(), big.size());
  EXPECT_TRUE(downloaded == big) << "the slow download differs from the file";
}

}  // namespace
}  // namespace meritbook::server
