// Hostile input through real sockets: broken HTTP, oversized and truncated bodies, stalled
// clients, invalid UTF-8 in every field, malformed multipart bodies and path traversal in
// every name a request carries. Each case must get a clear reply (or a closed connection for
// broken HTTP), leave the server serving others, and leave data.json as it was unless the
// request was meant to change it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_fixture.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::Conn;
using test_support::FormPost;
using test_support::HttpRequest;
using test_support::Reply;

// Replies are compared byte for byte, so the newline that ends each JSON body here is part of what
// is expected.
constexpr char kNotFound[] = "{\"error\":\"not found\"}\n";
constexpr char kNoFile[] = "{\"error\":\"No file\"}\n";
constexpr char kUnknownAct[] = "{\"error\":\"Unknown act\"}\n";
constexpr char kSuccess[] = "{\"ok\":true,\"result\":\"success\"}\n";
constexpr char kBadRequest[] = "400 Bad Request";
// Invalid bytes a client sends must reach data.json as this three-byte sequence, so the UTF-8 test
// searches the stored strings for it.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// What a case expects: a reply with `status` (and `body` when not empty), after which the
// server closes the connection when `closes`; status 0 means no reply at all, only a close.
struct Expect {
  // Zero takes a separate path in Run: a reply of whatever status is then a failure, and the
  // connection must end.
  int status;
  std::string body;
  // False means only that the end of the connection is not checked; Run does not require it to
  // stay open.
  bool closes = false;
};

struct Case {
  const char* label;
  // Holds the raw bytes to send, header and body together. Being a std::string it can carry a NUL,
  // provided it is built with an explicit length.
  std::string request;
  Expect want;
};

// Takes a snapshot of data.json once the server has written it, so that a test can end by proving
// its requests changed nothing. Tests pass their raw requests through Run, then ask
// ExpectStillServing whether other clients are still answered.
class HostileTest : public test_support::LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this check the
    // code below would go on to use a server that may not be running.
    if (HasFatalFailure()) return;
    // The first request that needs data writes the demo dataset; start from there.
    auto r = Connect()->Roundtrip(FormPost("/export/set-portfolio.php", Token(), "link=list"));
    ASSERT_TRUE(r && r->status == 200);
    // Read only after the request above has succeeded; a snapshot taken earlier would miss the
    // demo dataset, and each later comparison would report a change.
    data_before_ = Data();
    // An empty snapshot would make ExpectDataUnchanged meaningless, as it could then match a file
    // that was never filled.
    ASSERT_FALSE(data_before_.empty());
  }

  // Reads the file from disk on each call, so it sees what the server has really written.
  std::string Data() const { return test_support::ReadFile(DataPath()); }

  // Run sends one case on a fresh connection and checks its reply and the connection's end.
  void Run(const Case& tc) {
    // Adds the label to each failure reported inside this function, which is how a failing row of
    // a table is told from the others.
    SCOPED_TRACE(tc.label);
    auto c = Connect();
    // A failed send is tolerated when an error is expected, and the reply is still read below.
    // When 200 is expected it counts as a failure, since a request that was cut off cannot have
    // been accepted properly.
    if (!c->Send(tc.request)) {
      // The server may refuse a request before it was all sent; the reply is still there.
      EXPECT_NE(tc.want.status, 200) << "send failed";
    }
    std::optional<Reply> r = c->Read();
    if (tc.want.status == 0) {
      // The reply is dereferenced only when the check fails, which is exactly when there is one to
      // print.
      EXPECT_FALSE(r) << "unexpected reply " << r->status << " " << r->body;
      EXPECT_TRUE(c->Closed());
    } else {
      // An ASSERT here leaves Run but not the test that called it, so the remaining cases of the
      // table still run.
      ASSERT_TRUE(r) << "no reply";
      EXPECT_EQ(r->status, tc.want.status) << r->body;
      // An empty expected body means "not checked", not "must be empty".
      if (!tc.want.body.empty()) {
        EXPECT_EQ(r->body, tc.want.body);
      }
      // Applies to each case, whatever body it expects: a JSON reply must be valid UTF-8 even when
      // the request it answers was not.
      if (r->Header("Content-Type") == "application/json; charset=utf-8") {
        EXPECT_TRUE(test_support::Utf8Valid(r->body)) << r->body;
      }
      if (tc.want.closes) {
        EXPECT_TRUE(c->Closed());
      }
    }
  }

  // ExpectStillServing: a fresh client is answered at once, whatever the others do.
  void ExpectStillServing() {
    Conn c(Port(), 20s);
    ASSERT_TRUE(c.connected());
    // The plainest request there is, without a token or body, so a failure points at the server
    // and not at the request.
    auto r = c.Roundtrip(HttpRequest("GET", "/"));
    ASSERT_TRUE(r) << "the server stopped answering";
    EXPECT_EQ(r->status, 200);
  }

  // ExpectDataUnchanged: data.json is byte for byte what it was after SetUp.
  void ExpectDataUnchanged() { EXPECT_TRUE(Data() == data_before_) << "data.json changed"; }

  // Counts the entries of the spill directory. The iterator throws if the directory does not
  // exist, so "tmp" must be there before this is called.
  size_t SpilledFiles() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "tmp")) ++n;
    return n;
  }

  // WaitNoSpills: spilled bodies go when their connection's session ends, just after the
  // close the client sees.
  void ExpectNoSpillsSoon() {
    // Polls every 10 ms, at most 500 times, so it waits about five seconds at worst and stops at
    // the first empty look. A single look could come before the server has ended the session.
    for (int i = 0; i < 500 && SpilledFiles() != 0; ++i) std::this_thread::sleep_for(10ms);
    // Counts again, so that a failure shows how many files were left.
    EXPECT_EQ(SpilledFiles(), 0u);
  }

  // Files: every regular file under the test directory, but the spill directory.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      std::string p = e.path().string();
      // The slash at the end of "tmp/" limits the exclusion to what lies inside that directory; a
      // sibling whose name merely starts with "tmp" is still listed.
      if (e.is_regular_file() && !p.starts_with(dir_ / "tmp/")) out.insert(p);
    }
    return out;
  }

  // Builds the request without sending it, so a table can hold it as a Case. It carries the
  // default user's token, which leaves the body as the only reason for a refusal.
  std::string Upload(std::string_view content_type, std::string_view body) {
    return HttpRequest("POST", "/uploads/uploadSDp.php", Token(), content_type, body);
  }

  // Set once in SetUp and only compared afterwards.
  std::string data_before_;
};

// Each broken request gets a connection of its own, because the server is expected to close it
// after the error.
TEST_F(HostileTest, BrokenHttpIsRefusedAndTheServerGoesOn) {
  const Expect bad{400, kBadRequest, true};
  // The body is left empty, so only the status and the close are checked for requests over the
  // header limit.
  const Expect too_big{431, "", true};
  // The loop adds 28-byte header lines to these 25 bytes until the total passes 2 MiB (2097152):
  // 74898 lines give 2097169 bytes. No single line is long, so it is the sum that must be refused.
  std::string many_headers = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (many_headers.size() <= (2u << 20)) many_headers += "X-Filler: 0123456789abcdef\r\n";
  // The blank line completes the header, so its size is all that is wrong with this request.
  many_headers += "\r\n";
  // The NUL case passes its length, 19, because a plain literal would end at the NUL. The
  // Content-Length beyond 64 bits is ten times 2^64, so a parser that let it wrap would read 0 and
  // take the request for a valid one without a body. The smuggled "GET /nope" requests would show
  // as a 404 or as a connection left open, where a 400 and a close are wanted.
  const Case cases[] = {
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), bad},
      {"binary garbage", "\x16\x03\x01\x02\x05\x01\xfc\x03\x03\r\n\r\n", bad},
      {"blank request line", "   \r\n\r\n", bad},
      {"invalid UTF-8 in the method", "G\xff\xfeT / HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"invalid byte in a header name", "GET / HTTP/1.1\r\nX-\xff: 1\r\n\r\n", bad},
      {"control byte in a header value", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", bad},
      {"target not a path", "GET index.php HTTP/1.1\r\nHost: x\r\n\r\n", bad},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", bad},
      {"two different Content-Lengths",
       "POST /export/set-doc.php HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       bad},
      {"Content-Length and chunked together",
       "POST /export/set-doc.php HTTP/1.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       bad},
      // A transfer coding other than chunked leaves the body's end unknown: a proxy in
      // front could take "GET /nope" for a body while the server took it for a request.
      {"transfer coding other than chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /nope HTTP/1.1\r\n\r\n", bad},
      {"identity coding with a length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc"
       "GET /nope HTTP/1.1\r\n\r\n",
       bad},
      {"unknown coding with a length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 24\r\n\r\n"
       "GET /nope HTTP/1.1\r\n\r\n",
       bad},
      {"misspelt chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", bad},
      {"chunked after another coding",
       "POST /export/set-doc.php HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3\r\n\x1f\x8b\x08\r\n0\r\n\r\n",
       {501, "501 Not Implemented", true}},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", bad},
      {"Content-Length beyond 64 bits",
       "POST / HTTP/1.1\r\nContent-Length: 184467440737095516160\r\n\r\n", bad},
      {"chunk size beyond 64 bits",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", bad},
      {"request line over the header limit",
       "GET /" + std::string((1u << 20) + 10, 'a') + " HTTP/1.1\r\n\r\n", too_big},
      {"many headers over the limit", many_headers, too_big},
  };
  for (const Case& tc : cases) {
    Run(tc);
    // Asked after each case and not once at the end, so that no broken request may hold up the
    // next client even for a while.
    ExpectStillServing();
  }
  ExpectDataUnchanged();
}

// Sends 302 messages in one go: 300 good requests, a broken one, then another good one. The
// replies must come back in order and stop at the 400.
TEST_F(HostileTest, PipelinedBurstIsAnsweredInOrderUpToABrokenRequest) {
  std::string burst;
  // Odd numbers ask for a page that exists and even ones for a missing page, so the statuses
  // alternate 404, 200, 404 and so on. A lost or swapped reply breaks the pattern at once.
  for (int i = 0; i < 300; ++i) burst += HttpRequest("GET", i % 2 ? "/" : "/nope");
  burst += "BROKEN\r\n\r\n" + HttpRequest("GET", "/");
  auto c = Connect();
  // The whole burst is sent before the first reply is read, so the server has to work through
  // requests that are already waiting.
  ASSERT_TRUE(c->Send(burst));
  for (int i = 0; i < 300; ++i) {
    auto r = c->Read();
    ASSERT_TRUE(r) << "reply " << i;
    // Stops at the first mismatch; after one lost reply each later one would be off as well.
    ASSERT_EQ(r->status, i % 2 ? 200 : 404) << "reply " << i;
  }
  auto bad = c->Read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(c->Closed());  // what followed the broken request is never answered
  ExpectDataUnchanged();
}

// A request that ends early must not be acted on. The connection closes without a reply, and no
// document, upload or spilled body stays behind.
TEST_F(HostileTest, TruncatedBodiesAreDroppedWithoutAReply) {
  // Declares 100000 bytes, while the case that uses it sends only a little over 50000. That is
  // enough to have the body spilled to disk before the client gives up.
  const std::string upload_head =
      "POST /uploads/uploadSDp.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Token() +
      "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n\r\n";
  // The form case sends 16 of its 100 declared bytes. The chunked case announces a chunk of hex
  // 20, that is 32 bytes, and sends 7 of them.
  const struct {
    const char* label;
    std::string sent;  // then the client closes its side
  } cases[] = {
      {"form body shorter than its length",
       "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Token() +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n"
           "act=add&name=cut"},
      {"JSON body shorter than its length",
       "POST /export2/login.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 500\r\n\r\n{\"login\":\"student\",\"password\":\"pw\"}"},
      {"spilled upload shorter than its length",
       upload_head + "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"" +
           "\r\n\r\n" + std::string(50000, 'x')},
      {"chunked body cut inside a chunk",
       "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Token() +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Transfer-Encoding: chunked\r\n\r\n20\r\nact=add"},
      {"header cut in the middle", "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nContent-Le"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto c = Connect();
    ASSERT_TRUE(c->Send(tc.sent));
    // Closes only the sending side. The server sees the end of the input while the client can
    // still read, so a reply sent by mistake would be noticed.
    c->CloseWrite();
    std::optional<Reply> r = c->Read();
    EXPECT_FALSE(r) << r->status << " " << r->body;
    EXPECT_TRUE(c->Closed());
    ExpectStillServing();
  }
  // Comes after the loop because a spilled body may outlive its connection by a moment.
  ExpectNoSpillsSoon();
  ExpectDataUnchanged();
  // Passes when the upload directory was never created as well as when it is empty.
  EXPECT_FALSE(fs::exists(dir_ / "uploads/portfolio_docs") &&
               !fs::is_empty(dir_ / "uploads/portfolio_docs"));
}

// Uploads beyond the size cap are refused, before their body is read when its length is
// declared, and leave nothing behind: neither a stored file nor a spilled body.
class UploadCapTest : public HostileTest {
 protected:
  // 102400 bytes, the number that the expected error message spells out; change both together.
  static constexpr uint64_t kCap = 100 * 1024;
  void Configure(config::Config& cfg) override { cfg.uploads.max_file_size = kCap; }
};

// Tries a body that is too long by its declared length, one whose size shows only as chunks
// arrive, and a file one byte too large. Last comes a file of exactly the cap, which must be
// accepted.
TEST_F(UploadCapTest, UploadsOverTheCapAreRefusedAndNothingIsKept) {
  const std::string too_large = "{\"error\":\"File too large: at most 102400 bytes\"}\n";
  // Only the file inside exceeds the cap, by one byte. The body as a whole is a little longer
  // still, because of the multipart header and boundaries, yet must be let through far enough for
  // the file itself to be judged.
  const std::string over = test_support::MultipartFile("B", "a.pdf", std::string(kCap + 1, 'x'));
  const std::string far_over =
      test_support::MultipartFile("B", "a.pdf", std::string(1u << 20, 'x'));
  // Written by hand because a chunked request declares no length: the server can learn the size
  // only by counting what arrives.
  std::string chunked =
      "POST /uploads/uploadSDp.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Token() +
      "\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t sent = 0; sent < far_over.size(); sent += 4096) {
    const std::string piece = far_over.substr(sent, 4096);
    char size[16];
    // Chunk sizes are sent in hex, so a full piece of 4096 bytes is announced as "1000". With the
    // line end and the closing NUL that takes 7 of the 16 characters.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  // The zero-length chunk ends the body properly, so the request is well formed and too large, not
  // cut short.
  chunked += "0\r\n\r\n";
  // Only the first two cases demand a close, as there the server stops before the end of the body.
  // In the third the body is read whole, and the end of the connection is left unchecked.
  const Case cases[] = {
      {"declared far over the cap, refused unread",
       Upload("multipart/form-data; boundary=B", far_over),
       {413, too_large, true}},
      {"chunked past the cap", chunked, {413, "", true}},
      {"a file one byte over, in a body within the slack",
       Upload("multipart/form-data; boundary=B", over),
       {413, too_large}},
  };
  for (const Case& tc : cases) {
    Run(tc);
    ExpectStillServing();
  }
  ExpectNoSpillsSoon();
  EXPECT_TRUE(!fs::exists(dir_ / "uploads/portfolio_docs") ||
              fs::is_empty(dir_ / "uploads/portfolio_docs"));

  // Must follow the check for an empty directory, since this upload is meant to leave a file
  // there.
  auto at_cap = Connect()->Roundtrip(
      Upload("multipart/form-data; boundary=B",
             test_support::MultipartFile("B", "a.pdf", std::string(kCap, 'x'))));
  ASSERT_TRUE(at_cap);
  // The cap is inclusive: 102400 bytes pass and 102401 do not.
  EXPECT_EQ(at_cap->status, 200) << at_cap->body;
}

// ManyStalledClientsTest: the stalled clients below share one address with the others, so
// the limit on one client's connections (tested in floods_test) is off.
class ManyStalledClientsTest : public HostileTest {
 protected:
  // Zero switches the limit off. With it on, the 140 connections held open below could be refused
  // for their number, and the test would not reach the stalls it is about.
  void Configure(config::Config& cfg) override { cfg.server.max_connections_per_client = 0; }
};

// Holds 100 half-sent requests and 40 unread downloads open at once, then checks that new clients
// can still read and change data.
TEST_F(ManyStalledClientsTest, StalledClientsDoNotHoldUpOthers) {
  const std::string token = Token();
  // Each entry stops at another stage: in the request line, in a header name, in a form body,
  // inside a chunk and inside an uploaded file. The order matters, because the test later
  // completes the second entry through stalled[1].
  const std::string stalls[] = {
      "GET /inde",
      "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nContent-Le",
      FormPost("/export/set-doc.php", token, std::string(1000, 'a')).substr(0, 200),
      "POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "POST /uploads/uploadSDp.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
          "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 1000000\r\n\r\n"
          "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\nxyz",
  };
  // The connections stay open as long as these pointers live, so the vector is what keeps the
  // clients stalled.
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 20; ++i) {
    for (const std::string& s : stalls) {
      stalled.push_back(Connect());
      ASSERT_TRUE(stalled.back()->Send(s));
    }
  }
  // Readers that ask for a large download and never read it stall the server's writes.
  auto up = Connect()->Roundtrip(
      Upload("multipart/form-data; boundary=B",
             test_support::MultipartFile("B", "big.pdf", std::string(8u << 20, 'z'))));
  ASSERT_TRUE(up && up->status == 200);
  // The server picks the stored name itself, so the readers can ask for the file only by the name
  // given in this reply.
  const std::string big = *test_support::JsonString(up->body, "filename");
  std::vector<std::unique_ptr<Conn>> readers;
  // The file is 8 MiB, chosen large so that a reply nobody reads cannot simply vanish into socket
  // buffers.
  for (int i = 0; i < 40; ++i) {
    readers.push_back(Connect());
    ASSERT_TRUE(
        readers.back()->Send(HttpRequest("GET", "/export/getDocument.php?file=" + big, token)));
  }
  // While 100 clients hold their requests half-sent and 40 do not read, others are served,
  // changes included.
  for (int i = 0; i < 20; ++i) {
    // A new connection for each request, so accepting clients is tested along with answering them.
    Conn c(Port(), 20s);
    auto r = c.Roundtrip(
        FormPost("/export/set-doc.php", token, "act=add&name=live" + std::to_string(i)));
    ASSERT_TRUE(r) << "request " << i << " not answered while others stall";
    EXPECT_EQ(r->status, 200);
  }
  ExpectStillServing();
  // A stalled client may finish later and is answered normally.
  ASSERT_TRUE(stalled[1]->Send("ngth: 0\r\n\r\n"));
  // The first part ended in "Content-Le"; the rest makes it "Content-Length: 0" and ends the
  // header, so the server now has a complete request.
  auto late = stalled[1]->Read();
  ASSERT_TRUE(late);
  // The request carries no token, so 401 is its normal answer and shows that it was really
  // processed after the wait.
  EXPECT_EQ(late->status, 401);
  // Closing the connections ends their sessions, which is what lets the spilled parts of the
  // unfinished uploads go. The check for spills has to come after it.
  stalled.clear();
  readers.clear();
  ExpectNoSpillsSoon();
  auto d = test_support::ReadDataFile(DataPath());
  ASSERT_TRUE(d) << d.error().message;
  size_t live = 0;
  for (const models::UserDoc& doc : d->UserDocs.get()) live += doc.Name.starts_with("live");
  // One document for each accepted request, live0 to live19: no change was lost or applied twice
  // while the others stalled.
  EXPECT_EQ(live, 20u);
}

// Sends bytes that are not UTF-8 through paths, queries, headers, forms, JSON and multipart
// bodies. Afterwards the data file must still load, with the bad bytes replaced in what was
// stored.
TEST_F(HostileTest, InvalidUtf8InEveryFieldGetsClearRepliesAndValidData) {
  const std::string t = Token();
  // Catalogue changes need staff: the administrator's record comes with its first sign-in.
  auto signed_in =
      Connect()->Roundtrip(HttpRequest("POST", "/export2/login.php", {}, "application/json",
                                       R"({"login":"admin","password":"pw"})"));
  ASSERT_TRUE(signed_in && signed_in->status == 200);
  // The catalogue and FAQ cases use this token; the others that need one use the default user's.
  const std::string admin = Token("700001");
  // Adds the closing boundary to parts that are already joined, so part and multipart together
  // give a complete body.
  auto multipart = [](std::string_view parts) { return std::string(parts) + "--B--\r\n"; };
  auto part = [](std::string_view name, std::string_view value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
  };
  // Bad bytes in a login are answered like a wrong password, with 401 and not as a malformed
  // request.
  const Expect refused{401, "{\"message\":\"Неверный логин или пароль\"}\n"};
  // The bytes cover different ways to be invalid: %80 is a lone continuation byte, %e2%82 a
  // sequence cut short, %c0%af an overlong form and %ed%a0%80 an encoded surrogate. Values to be
  // stored start with u1 to u6, which lets the checks below find them again.
  const Case cases[] = {
      {"raw bytes in the path",
       "GET /export/\xff\xfe.php HTTP/1.1\r\nHost: x\r\n\r\n",
       {404, kNotFound}},
      {"escaped bytes in the path", HttpRequest("GET", "/export/%ff%fe.php"), {404, kNotFound}},
      {"bytes in a script name echoed back",
       HttpRequest("GET", "/portfolio/%ff%c3.php"),
       {200, ""}},
      {"bytes in a student id", HttpRequest("GET", "/portfolio/stud.php?ID=%ff%fe"), {200, ""}},
      {"escaped bytes in a file name",
       HttpRequest("GET", "/export/getDocument.php?file=%ff%fe.pdf", t),
       {403, "{\"error\":\"Forbidden\"}\n"}},
      {"raw bytes in the query",
       HttpRequest("GET", "/export/getDocument.php?file=\xff.pdf", t),
       {403, "{\"error\":\"Forbidden\"}\n"}},
      {"escaped bytes in a share code",
       HttpRequest("GET", "/export2/go.php?key=%c3%28"),
       {404, "{\"error\":\"Код не найден\"}\n"}},
      {"bytes in the token header",
       HttpRequest("POST", "/export/set-doc.php", "\xff\xfe\xfd"),
       {401, "{\"error\":\"Unauthorized\"}\n"}},
      {"bytes in the Origin header",
       "GET / HTTP/1.1\r\nHost: x\r\nOrigin: http://\xff\r\n\r\n",
       {200, ""}},
      {"escaped bytes in form values",
       FormPost("/export/set-doc.php", t, "act=add&name=u1%ff%fe&desc=%c3&img=%e2%82&date=%80"),
       {200, kSuccess}},
      {"raw bytes in form values and keys",
       FormPost("/export/set-doc.php", t, "act=add&name=u2\xff\xfe&\xff=1&desc=\xc0\xaf"),
       {200, kSuccess}},
      {"bytes in a catalogue name",
       FormPost("/export/achTypesActions.php?action=create", admin, "name=u3%ed%a0%80&value=1"),
       {200, ""}},
      {"bytes in a FAQ entry",
       FormPost("/export/faqsActions.php?action=create", admin, "name=u4%f8%88%80%80%80&value=%fe"),
       {200, ""}},
      {"bytes in the avatar name",
       FormPost("/export/set-portfolio.php", t, "img=u5%ff.png"),
       {200, ""}},
      {"bytes in a JSON login",
       HttpRequest("POST", "/export2/login.php", {}, "application/json",
                   "{\"login\":\"stud\xffnt\",\"password\":\"pw\"}"),
       refused},
      {"lone surrogate escapes in a JSON login",
       HttpRequest("POST", "/export2/login.php", {}, "application/json",
                   "{\"login\":\"\\ud800\",\"password\":\"\\udfff\"}"),
       refused},
      {"bytes in a form login", FormPost("/export2/login.php", {}, "login=%ff&password=pw"),
       refused},
      {"bytes in multipart names and values",
       HttpRequest("POST", "/export/set-doc.php", t, "multipart/form-data; boundary=B",
                   multipart(part("act", "add") + part("\xff\xfe", "x") +
                             part("name", "u6\xfe\xff") + part("desc", "\xe2\x82"))),
       {200, kSuccess}},
      {"bytes in an upload's file name",
       Upload("multipart/form-data; boundary=B",
              test_support::MultipartFile("B", "\xff\xfe.pdf", "%PDF-1.4")),
       {200, ""}},
      {"bytes in an upload's extension",
       Upload("multipart/form-data; boundary=B", test_support::MultipartFile("B", "a.p\xff", "x")),
       {400, "{\"error\":\"Invalid file type\"}\n"}},
  };
  for (const Case& tc : cases) {
    Run(tc);
    ExpectStillServing();
  }

  auto d = test_support::ReadDataFile(DataPath());  // checks the whole file is valid UTF-8 too
  ASSERT_TRUE(d) << d.error().message;
  size_t marked = 0;
  // Names starting with "u" come from the three set-doc cases, u1, u2 and u6. The other marks go
  // elsewhere: u3 to the catalogue, u4 to the FAQ and u5 to the avatar.
  for (const models::UserDoc& doc : d->UserDocs.get()) {
    if (doc.Name.starts_with("u")) {
      ++marked;
      EXPECT_NE(doc.Name.find(kReplacement), std::string::npos) << doc.Name;
    }
  }
  EXPECT_EQ(marked, 3u);
  const auto& types = d->UserDocTypes.get();
  ASSERT_FALSE(types.empty());
  // The entry just created is expected at the end of the list, so the last one is looked at; the
  // same holds for the FAQ below.
  EXPECT_NE(types.back().Name.find(kReplacement), std::string::npos);
  const auto& faqs = d->Faqs.get();
  ASSERT_FALSE(faqs.empty());
  EXPECT_NE(faqs.back().Name.find(kReplacement), std::string::npos);
  // 900001 is the user of the default token, under which the avatar name was sent.
  EXPECT_NE(d->Users.get().at("900001").Img.find(kReplacement), std::string::npos);
}

// An upload whose multipart body cannot be read to the end, or holds no proper file part, must be
// answered as if no file had been sent, and must store nothing.
TEST_F(HostileTest, MalformedMultipartIsNoFile) {
  // Ends right after the content, without a line break or boundary. Cases add the ending they
  // need, and used alone it is the part that was cut off.
  const std::string file_part =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF-1.4 content";
  const Expect no_file{400, kNoFile};
  const Case cases[] = {
      {"no boundary", Upload("multipart/form-data", file_part + "\r\n--B--\r\n"), no_file},
      {"empty boundary", Upload("multipart/form-data; boundary=", file_part + "\r\n--B--\r\n"),
       no_file},
      {"boundary differs from the body's",
       Upload("multipart/form-data; boundary=C", file_part + "\r\n--B--\r\n"), no_file},
      {"part cut before the closing boundary", Upload("multipart/form-data; boundary=B", file_part),
       no_file},
      {"part cut inside its header",
       Upload("multipart/form-data; boundary=B",
              "--B\r\nContent-Disposition: form-data; name=\"fi"),
       no_file},
      {"part header without a blank line",
       Upload(
           "multipart/form-data; boundary=B",
           "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n--B--\r\n"),
       no_file},
      {"part header over its limit",
       Upload("multipart/form-data; boundary=B",
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\nX: " +
                  std::string(20000, 'h') + "\r\n\r\nx\r\n--B--\r\n"),
       no_file},
      {"only the closing boundary", Upload("multipart/form-data; boundary=B", "--B--\r\n"),
       no_file},
      {"empty body", Upload("multipart/form-data; boundary=B", ""), no_file},
      {"file part without a file name",
       Upload("multipart/form-data; boundary=B",
              "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--B--\r\n"),
       no_file},
      {"URL-encoded instead", Upload("application/x-www-form-urlencoded", "file=a.pdf"), no_file},
      {"more parts than allowed",
       Upload("multipart/form-data; boundary=B",
              [&] {
                std::string body;
                // Puts 1001 tiny parts before a file part that is valid in itself, so the number
                // of parts is the only reason for the refusal.
                for (int i = 0; i < 1001; ++i) {
                  body += "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n";
                }
                return body + file_part + "\r\n--B--\r\n";
              }()),
       no_file},
      {"truncated multipart to set-doc",
       HttpRequest("POST", "/export/set-doc.php", Token(), "multipart/form-data; boundary=B",
                   "--B\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\nadd"),
       {400, kUnknownAct}},
  };
  for (const Case& tc : cases) {
    Run(tc);
    ExpectStillServing();
  }
  ExpectNoSpillsSoon();
  ExpectDataUnchanged();
  // Both upload directories are checked, and a missing one counts as empty.
  for (const char* sub : {"uploads/portfolio_docs", "uploads/avatars"}) {
    EXPECT_TRUE(!fs::exists(dir_ / sub) || fs::is_empty(dir_ / sub)) << sub;
  }
}

// Each kind of body has its own limit and its own reply: a 413 with a close, an error about the
// missing field or file, or a failed login.
TEST_F(HostileTest, OversizeBodiesGetTheirDocumentedReplies) {
  // The name alone is one byte over 10 MiB, so the form is over the limit whatever the other field
  // adds.
  const std::string big_form = "act=add&name=" + std::string((10u << 20) + 1, 'n');
  // The text part of 32 MiB and one byte comes before a valid file part. The reply must still be
  // "No file", so the file behind the oversized field is not accepted.
  const std::string big_text_part =
      "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
      std::string((32u << 20) + 1, 't') + "\r\n" +
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\nx\r\n" +
      "--B--\r\n";
  // The first case declares 33554433 bytes, 32 MiB plus one, and sends none of them. A server that
  // waited for the body would never reply, so the 413 proves that the header alone was enough.
  const Case cases[] = {
      // Over the in-memory limit: refused from the declared length, before the body.
      {"JSON body over 32 MiB",
       "POST /export2/login.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 33554433\r\n\r\n",
       {413, "Request Entity Too Large\n", true}},
      // A form over 10 MiB is not parsed at all: no "act".
      {"form body over 10 MiB",
       FormPost("/export/set-doc.php", Token(), big_form),
       {400, kUnknownAct}},
      {"JSON login nested 1,000 deep",
       HttpRequest("POST", "/export2/login.php", {}, "application/json",
                   "{\"login\":" + std::string(1000, '[') + std::string(1000, ']') + "}"),
       {401, ""}},
      {"multipart text fields over 32 MiB",
       Upload("multipart/form-data; boundary=B", big_text_part),
       {400, kNoFile}},
  };
  for (const Case& tc : cases) {
    Run(tc);
    ExpectStillServing();
  }
  ExpectNoSpillsSoon();
  ExpectDataUnchanged();
}

// The login's body is refused past 8 KiB, from its declared length before any of it is
// read, or as a chunked body reaches the cap; one within the cap signs in as before.
TEST_F(HostileTest, LoginBodyIsCappedAtEightKiB) {
  constexpr size_t kCap = 8u << 10;
  // 35 bytes long; padding it to 8192 adds 8157 blanks. JSON allows blanks after the value, so the
  // sign-in stays valid and only its size changes.
  const std::string login = R"({"login":"student","password":"pw"})";
  auto json_login = [](std::string_view body) {
    return HttpRequest("POST", "/export2/login.php", {}, "application/json", body);
  };
  auto chunked_login = [](std::string_view body) {
    std::string req =
        "POST /export2/login.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Cuts the body into chunks of 1000 bytes. For 8192 bytes that gives eight chunks announced as
    // "3e8" and a last one of 192 bytes as "c0", so the cap is reached in the middle of the body
    // and not in its first chunk.
    for (size_t at = 0; at < body.size(); at += 1000) {
      std::string_view chunk = body.substr(at, 1000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      req += size + std::string(chunk) + "\r\n";
    }
    return req + "0\r\n\r\n";
  };
  // The same sign-in, padded with blanks to `size` bytes.
  auto padded = [&](size_t size) { return login + std::string(size - login.size(), ' '); };
  const Expect signed_in{200, ""};
  const Expect too_large{413, "Request Entity Too Large\n", true};
  // The form case subtracts 28 because "login=student&password=pw&x=" has 28 characters; with 8164
  // more the body is exactly 8192 bytes. The case that sends nothing after its header can be
  // answered only from the declared length.
  const Case cases[] = {
      {"JSON login of exactly 8 KiB", json_login(padded(kCap)), signed_in},
      {"chunked JSON login of exactly 8 KiB", chunked_login(padded(kCap)), signed_in},
      {"form login of exactly 8 KiB",
       FormPost("/export2/login.php", {},
                "login=student&password=pw&x=" + std::string(kCap - 28, 'x')),
       signed_in},
      {"JSON login one byte over", json_login(padded(kCap + 1)), too_large},
      {"declared length over the cap, nothing sent",
       "POST /export2/login.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Length: 33554432\r\n\r\n",
       too_large},
      {"chunked JSON login one byte over", chunked_login(padded(kCap + 1)), too_large},
      {"JSON login of 12 MiB", json_login(padded(12u << 20)), too_large},
      {"JSON login nested 100,000 deep",
       json_login("{\"login\":" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       too_large},
      {"form login over 10 MiB",
       FormPost("/export2/login.php", {},
                "login=student&password=pw&x=" + std::string(10u << 20, 'x')),
       too_large},
  };
  for (const Case& tc : cases) {
    Run(tc);
    ExpectStillServing();
  }
}

// Tries to get out of the upload directories by three ways: names asked for in a download, route
// paths and the client's file name in an upload. The target is a file with known content inside
// the test directory.
TEST_F(HostileTest, PathTraversalNeverLeavesTheConfiguredDirectories) {
  const std::string secret = "SECRET CONTENT";
  // The content is a marker: finding it in a reply would prove that the file was read.
  test_support::WriteFile(dir_ / "secret.pdf", secret);
  fs::create_directories(dir_ / "static");
  const std::string t = Token();
  // Links that point outside, recorded as proofs of the caller's own documents, so that the
  // ownership check lets their names through to the file lookup.
  const std::string links[] = {
      "../secret.pdf",
      "../../secret.pdf",
      dir_ / "secret.pdf",
      "..",
      "../data/data.json",
      "..%2fsecret.pdf",
      "..\\secret.pdf",
      "secret.pdf%00.pdf",
      "uploads/../../secret.pdf",
  };
  for (const std::string& l : links) {
    auto r = Connect()->Roundtrip(FormPost("/export/set-doc.php", t, "act=add&name=p&img=" + l));
    // A name with a NUL is never stored: the file system would see it cut short.
    const int want = l.find("%00") == std::string::npos ? 200 : 400;
    // The links go into the form as written, so "%2f" is decoded to a slash and "%00" to a NUL
    // before the server looks at the name.
    ASSERT_TRUE(r && r->status == want) << l;
  }
  auto r = Connect()->Roundtrip(FormPost("/export/set-portfolio.php", t, "img=../../secret.pdf"));
  ASSERT_TRUE(r && r->status == 200);
  // Taken after the links are recorded and before the first download, so the comparison at the end
  // covers the downloads, route paths and uploads that follow.
  const std::set<std::string> files_before = Files();

  // Mixes plain, percent-encoded, backslash, absolute and NUL forms. They are put into the query
  // unescaped, so the server does the decoding.
  const std::string names[] = {
      "../secret.pdf",
      "..%2fsecret.pdf",
      "%2e%2e%2fsecret.pdf",
      "%2e%2e/secret.pdf",
      dir_ / "secret.pdf",
      "secret.pdf",
      "..",
      ".",
      "...",
      "data.json",
      "../data/data.json",
      "..%5csecret.pdf",
      "secret.pdf%00.pdf",
      "....//secret.pdf",
      "%2F",
      "/",
  };
  for (const std::string& n : names) {
    // The download takes its file name from either parameter, so each name is tried through both.
    for (const char* param : {"file", "name"}) {
      SCOPED_TRACE(std::string(param) + "=" + n);
      auto got = Connect()->Roundtrip(
          HttpRequest("GET", "/export/getDocument.php?" + std::string(param) + "=" + n, t));
      ASSERT_TRUE(got);
      // The exact error is left open, since these names may fail for different reasons; what
      // counts is that none succeeds.
      EXPECT_NE(got->status, 200) << got->body;
      EXPECT_EQ(got->body.find("SECRET"), std::string::npos);
      // Looks for a field name of the data file, which would show that data.json itself was sent.
      EXPECT_EQ(got->body.find("next_doc_id"), std::string::npos);
    }
  }
  // Route paths are matched as sent: dot segments lead nowhere.
  for (const char* path : {"/export/../export/set-doc.php", "/uploads/../export/set-doc.php",
                           "/export/%2e%2e/export/set-doc.php", "/./export/set-doc.php"}) {
    // The token and the form are the same as in requests that succeed, so the path alone must
    // cause the 404.
    auto got = Connect()->Roundtrip(FormPost(path, t, "act=add&name=dot"));
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 404) << path;
  }
  // Upload names are the server's own: the client's name gives only the extension.
  for (const char* name : {"../../../../escape.pdf", "..\\..\\escape.pdf", "/tmp/escape.pdf",
                           "a/../../b.pdf", "....//....//c.pdf"}) {
    SCOPED_TRACE(name);
    auto up = Connect()->Roundtrip(
        Upload("multipart/form-data; boundary=B", test_support::MultipartFile("B", name, "%PDF")));
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    std::optional<std::string> stored = test_support::JsonString(up->body, "filename");
    ASSERT_TRUE(stored);
    // A stored name starts with the user's id, keeps the ".pdf" ending and has no slash, so it
    // cannot name another directory.
    EXPECT_TRUE(stored->starts_with("900001_") && stored->ends_with(".pdf") &&
                stored->find('/') == std::string::npos)
        << *stored;
    // Reads the file back under the name from the reply, which proves that it was stored there
    // with its content intact.
    EXPECT_EQ(test_support::ReadFile(dir_ / ("uploads/portfolio_docs/" + *stored)), "%PDF");
  }
  // Nothing appeared anywhere but the upload directory, and the secret is untouched.
  for (const std::string& f : Files()) {
    // Files known before are skipped, so only those that appeared since the snapshot have to lie
    // in the upload directory.
    if (!files_before.count(f)) {
      EXPECT_TRUE(f.starts_with(dir_ / "uploads/portfolio_docs/")) << "new file " << f;
    }
  }
  // Files() looks only below the test directory, so the absolute name used as an upload name above
  // needs a check of its own.
  EXPECT_FALSE(fs::exists("/tmp/escape.pdf"));
  EXPECT_EQ(test_support::ReadFile(dir_ / "secret.pdf"), secret);
}

}  // namespace
}  // namespace meritbook::server
