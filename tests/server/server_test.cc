// End-to-end tests of the HTTP server: a real server on a loopback port, spoken to over plain
// sockets so that malformed and oversized requests can be sent byte for byte.
#include "server/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ip_address.h"
#include "httpapi/unzip.h"
#include "support/cors_headers.h"
#include "support/loopback_fixture.h"
#include "support/testutil.h"

namespace meritbook::server {
namespace {

// The one origin ServerTest allows. As a char array it has to be wrapped in std::string before it
// can be added to a string literal, as the requests below do.
constexpr char kOrigin[] = "http://app.example";

using test_support::Conn;
using test_support::Reply;

// Compares the first headers of the reply, name and value, with the expected list position by
// position. Headers after them are not looked at, so a reply may carry more, but nothing may come
// before or between these.
void ExpectCors(const Reply& r) {
  // The six headers come first and in this order.
  const std::vector<std::pair<std::string, std::string>> cors = test_support::CorsHeaders(kOrigin);
  // Guards the indexing in the loop: a reply with fewer headers would be read past its end. A
  // failure here returns from this function only, and the calling test goes on.
  ASSERT_GE(r.headers.size(), cors.size());
  for (size_t i = 0; i < cors.size(); ++i) EXPECT_EQ(r.headers[i], cors[i]);
}

class ServerTest : public test_support::LoopbackTest {
 protected:
  // With a single allowed origin, a request that sends no Origin, or another one, has to come back
  // without Access-Control-Allow-Origin.
  void Configure(config::Config& cfg) override { cfg.cors.allowed_origins = {kOrigin}; }

  // Counts the entries directly in the temporary directory; zero after a reply means that no part
  // of a body was left behind. The directory has to exist, since the iterator throws when it
  // cannot open it.
  size_t SpilledFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "tmp")) ++n;
    return n;
  }
};

TEST_F(ServerTest, NotFoundIsJsonWithCorsHeaders) {
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /no/such/path HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kOrigin) +
                      "\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  ExpectCors(*r);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, "{\"error\":\"not found\"}\n");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto c = Connect();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c->Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "{\"error\":\"not found\"}\n");
    EXPECT_FALSE(r->Header("Access-Control-Allow-Origin"));  // no Origin sent
  }
  // Pipelined: both requests in one write, answered in order.
  ASSERT_TRUE(c->Send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcOPTIONS /b HTTP/1.1\r\n\r\n"));
  // Content-Length 3 ends the first body at "abc", so the second request starts at the "O" of
  // OPTIONS. The bytes read beyond the first body must be kept for it. The two statuses differ,
  // 404 and 204, so swapped replies would show.
  auto first = c->Read();
  auto second = c->Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(second->status, 204);
}

TEST_F(ServerTest, ScriptsAndSharedRepliesOverOneConnection) {
  // A reference script is answered on the network thread; the rating list is a rendering
  // shared between replies. Both, in turn, on one connection, with HEAD too.
  auto c = Connect();
  // Built once and sent unchanged on both passes, then turned into the HEAD request, so that a
  // difference between the replies cannot come from the request.
  const std::string rating =
      "GET /export/get-students.php HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      Token() + "\r\n\r\n";
  std::string first_rating;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto script = c->Roundtrip("GET /portfolio/stip.php HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_TRUE(script->body.starts_with("[{")) << script->body;
    auto list = c->Roundtrip(rating);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(list->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(list->Header("Content-Length"), std::to_string(list->body.size()));
    EXPECT_TRUE(list->body.starts_with("[{\"points\":") && list->body.ends_with("}]\n"))
        << list->body;
    // The first pass only records the body and compares it with itself; the second pass is the
    // real check, that the same list comes back byte for byte after a script reply went out in
    // between.
    if (i == 0) first_rating = list->body;
    EXPECT_EQ(list->body, first_rating);
  }
  std::string head = rating;
  // Replaces the three characters of "GET"; the path, the token and the rest stay the same.
  head.replace(0, 3, "HEAD");
  // The reply to a HEAD announces the length of the GET body but sends none, so the reader has to
  // be told not to wait for those bytes.
  auto h = c->Roundtrip(head, /*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->Header("Content-Length"), std::to_string(first_rating.size()));
  EXPECT_EQ(h->body, "");
}

// HTTP/1.0 closes by default: without a "Connection: keep-alive" from the client, the server ends
// the connection once it has replied.
TEST_F(ServerTest, Http10WithoutKeepAliveIsClosedAfterTheReply) {
  auto c = Connect();
  ASSERT_TRUE(c->Send("GET /nope HTTP/1.0\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(c->Closed());
}

TEST_F(ServerTest, OptionsIsAnswered204WithoutBody) {
  auto c = Connect();
  ASSERT_TRUE(c->Send("OPTIONS /export2/login.php HTTP/1.1\r\nHost: x\r\nOrigin: " +
                      std::string(kOrigin) + "\r\nAccess-Control-Request-Method: POST\r\n\r\n"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  ExpectCors(*r);
  // A 204 has no body, and HTTP forbids a Content-Length in it. A client therefore takes the next
  // byte after the header as the start of the next reply.
  EXPECT_FALSE(r->Header("Content-Length"));
  // The connection stays usable: the next reply starts right after the 204's header.
  ASSERT_TRUE(c->Send("OPTIONS /unknown HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = c->Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
  EXPECT_FALSE(again->Header("Access-Control-Allow-Origin"));
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  // Each request is wrong in one place. "1x" must not be taken for a length of 1, and "zz" is not
  // a hexadecimal chunk size; that last fault lies in the body, after a header that is well
  // formed.
  struct Case {
    const char* label;
    std::string request;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n"},
      {"missing version", "GET /\r\n\r\n"},
      {"bad version", "GET / HTTP/x.y\r\n\r\n"},
      {"blank in method", "G T / HTTP/1.1\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n"},
      {"bad percent escape in path", "GET /export2/%zz.php HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bad content length", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"},
      {"bad chunk", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    // A new connection for each case, because the server closes it after a 400: where the next
    // request would start is no longer known.
    auto c = Connect();
    ASSERT_TRUE(c->Send(tc.request));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c->Closed());
  }
}

TEST_F(ServerTest, HeaderLimitIsOneMebibyte) {
  {
    auto c = Connect();
    // 512 << 10 is 524288 bytes, half the limit, so this header must pass and reach the ordinary
    // 404.
    std::string big(512 << 10, 'a');
    ASSERT_TRUE(c->Send("GET /nope HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  {
    auto c = Connect();
    // (1 << 20) + 1 is 1048577 bytes, so the value alone is over the limit before the request line
    // and the header name are counted.
    std::string big((1 << 20) + 1, 'a');
    ASSERT_TRUE(c->Send("GET /nope HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c->Closed());
  }
}

TEST_F(ServerTest, OrdinaryBodiesAreLimitedTo32MiB) {
  // 32u << 20 is 33554432 bytes. The three blocks try a declared length one byte above it, a
  // chunked body that grows past it, and a body of exactly this size.
  const uint64_t limit = 32u << 20;
  {
    // Refused from the declared length alone: nothing of the body is sent.
    auto c = Connect();
    ASSERT_TRUE(
        c->Send("POST /export2/login.php HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kOrigin) +
                "\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // The refusal needs the CORS headers too, or a browser would hide the 413 from the page that
    // sent the request.
    ExpectCors(*r);
    EXPECT_EQ(r->body, "Request Entity Too Large\n");
    EXPECT_TRUE(c->Closed());
  }
  {
    // A chunked body is cut off once it passes the limit.
    auto c = Connect();
    std::string chunk(1 << 20, 'x');
    // Chunk sizes are hexadecimal: 100000 is 1048576, the 1 << 20 bytes of the chunk.
    std::string framed = "100000\r\n" + chunk + "\r\n";
    ASSERT_TRUE(c->Send("POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::optional<Reply> r;
    // 33 chunks of 1 MiB are one more than the limit allows. The server may answer and close
    // before it has taken them all, so a failed Send ends the loop without failing the test, and
    // the reply is read afterwards. The work is done in the condition; the body is empty on
    // purpose.
    for (int i = 0; i < 33 && c->Send(framed); ++i) {
    }
    r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // Exactly at the limit is fine.
    auto c = Connect();
    ASSERT_TRUE(c->Send("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(limit) + "\r\n\r\n" + std::string(limit, 'x')));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

TEST_F(ServerTest, UnauthenticatedUploadIsRefusedBeforeItsBody) {
  // Runs once without and once with "Expect: 100-continue". The second client waits to be asked
  // for its body, and it must be refused instead of asked.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    auto c = Connect();
    // A gigabyte is announced but never sent: the reply must come from the header alone.
    ASSERT_TRUE(c->Send(
        "POST /uploads/uploadSDp.php HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(kOrigin) +
        "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 1073741824\r\n" +
        expect + "\r\n"));
    // The first reply has to be the 401 itself. A 100 read here would mean that the server had
    // asked for the body before it checked the sign-in.
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    ExpectCors(*r);
    EXPECT_EQ(r->body, "{\"error\":\"Unauthorized\"}\n");
    EXPECT_TRUE(c->Closed());
  }
  EXPECT_EQ(SpilledFiles(), 0u);
}

TEST_F(ServerTest, UploadIsSpilledThenDownloadedWhole) {
  std::string content(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual block sizes: 4096 leaves
  // a remainder of 80. A block that is lost, doubled or written in the wrong place therefore
  // changes the content instead of matching by chance.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  std::string body = test_support::MultipartFile("b0undary", "proof.PDF", content);

  auto c = Connect();
  ASSERT_TRUE(c->Send("POST /uploads/uploadSDp.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      Token() +
                      "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
                      "Expect: 100-continue\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n"));
  // The interim 100 is a reply of its own and has to be read before the body is sent; the final
  // status comes with the next Read.
  auto cont = c->Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c->Send(body));
  auto r = c->Read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  size_t at = r->body.find("\"filename\":\"");
  ASSERT_NE(at, std::string::npos) << r->body;
  // The searched text, "filename":" with its quotes, is 12 characters long, so the name starts at
  // at + 12 and runs to the next quote. Taking at + 12 from that quote's position gives its
  // length.
  std::string name = r->body.substr(at + 12, r->body.find('"', at + 12) - at - 12);
  EXPECT_EQ(test_support::ReadFile(dir_ / ("uploads/portfolio_docs/" + name)), content);
  EXPECT_EQ(SpilledFiles(), 0u);

  // The connection is kept: record the file as an achievement's proof, then download it,
  // streamed from disk, in full and as HEAD.
  std::string form = "act=add&name=n&desc=d&date=2024-01-02&type=1&img=" + name;
  ASSERT_TRUE(c->Send("POST /export/set-doc.php HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      Token() +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form));
  auto added = c->Read();
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  // The method is left out so that the GET and the HEAD below share the rest of the request.
  std::string get = "/export/getDocument.php?file=" + name + " HTTP/1.1\r\nHost: x\r\n" +
                    "Authorization: Bearer " + Token() + "\r\n\r\n";
  ASSERT_TRUE(c->Send("GET " + get));
  auto file = c->Read();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->Header("Content-Length"), std::to_string(content.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(file->body == content);
  ASSERT_TRUE(c->Send("HEAD " + get));
  auto head = c->Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head->body, "");
  // Nothing follows the HEAD reply: the next request is answered in turn.
  ASSERT_TRUE(c->Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
}

// The portfolio archive is made while it is sent: chunked to an HTTP/1.1 client, which keeps
// the connection; up to the close to an HTTP/1.0 one; a HEAD gets the header alone.
TEST_F(ServerTest, ArchiveIsStreamedChunkedOrUpToTheClose) {
  const std::string name = "900001_1700000000.pdf";
  std::string content(300 << 10, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
  // The file is put straight into the upload directory, without an upload request, so the
  // directory may not exist yet. The set-doc request below then records it by name, which is what
  // brings it into the archive.
  std::filesystem::create_directories(dir_ / "uploads/portfolio_docs");
  test_support::WriteFile(dir_ / ("uploads/portfolio_docs/" + name), content);
  auto added = Connect()->Roundtrip(test_support::FormPost(
      "/export/set-doc.php", Token(), "act=add&name=n&desc=d&date=2024-01-02&type=1&img=" + name));
  // The reply may be missing altogether, so it is tested before its status is read, and again
  // before its body goes into the message.
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no reply");
  const std::string get =
      "GET /export2/portfolio-archive.php HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      Token() + "\r\n\r\n";
  // Unpacks the whole archive and compares the entry under "files/" with the original bytes, so a
  // cut or badly joined stream fails.
  auto archived = [&](const std::string& zip) {
    return test_support::UnzipByName(zip)["files/" + name] == content;
  };

  auto c = Connect();
  auto r = c->Roundtrip(get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The size is not known when the header goes out, so there is no Content-Length; the last chunk
  // marks the end instead.
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r->Header("Content-Length"));
  EXPECT_EQ(r->Header("Content-Type"), "application/zip");
  EXPECT_TRUE(archived(r->body));
  // A second request on the same connection shows that the chunked body ended where the client
  // thinks it did, with no bytes left over.
  auto next = c->Roundtrip("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(next) << "the connection was not kept";
  EXPECT_EQ(next->status, 404);

  auto old = Connect();
  std::string get10 = get;
  // "HTTP/1.1" is 8 characters long. An HTTP/1.0 client does not know chunks, so the reply must
  // come without them.
  get10.replace(get10.find("HTTP/1.1"), 8, "HTTP/1.0");
  r = old->Roundtrip(get10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Header("Transfer-Encoding"));
  EXPECT_FALSE(r->Header("Content-Length"));
  // With neither a length nor chunks, the body is whatever follows the header until the server
  // closes. 64 << 20 is just a bound far above the 300 KiB file.
  EXPECT_TRUE(archived(old->ReadBytes(64 << 20)));
  EXPECT_TRUE(old->Closed());

  auto head = Connect();
  std::string head11 = get;
  head11.replace(0, 3, "HEAD");
  r = head->Roundtrip(head11, /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Header("Transfer-Encoding"));
  EXPECT_FALSE(r->Header("Content-Length"));
  // The HEAD reply gives no framing at all, not even the chunked header of the GET, and it
  // announces the close that the next check waits for.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(head->Closed());
}

// A browser caches a reply with the headers it came with: a download shown by <img> (no
// Origin) must say that a request with an Origin would get another reply, or a later fetch()
// of the same address is answered from the cache and blocked.
TEST_F(ServerTest, RepliesVaryOnOriginAndDownloadsExposeTheirName) {
  const std::string body = test_support::MultipartFile("b0undary", "proof.pdf", "%PDF-1.4 proof");
  auto up = Connect()->Roundtrip(test_support::HttpRequest(
      "POST", "/uploads/uploadSDp.php", Token(), "multipart/form-data; boundary=b0undary", body));
  ASSERT_TRUE(up && up->status == 200) << (up ? up->body : "no reply to the upload");
  const std::string download =
      "/export/getDocument.php?file=" + test_support::JsonString(up->body, "filename").value_or("");

  // The two flags are separate because a JSON reply to the allowed origin may be read by the page
  // but has no file name to expose.
  struct Case {
    const char* label;
    std::string method;
    std::string target;
    std::string origin;  // empty: no Origin header
    bool want_allow;
    bool want_expose;
  } cases[] = {
      {"download without Origin", "GET", download, "", false, false},
      {"download from the allowed origin", "GET", download, kOrigin, true, true},
      {"download from another origin", "GET", download, "http://other.example", false, false},
      {"HEAD of a download from the allowed origin", "HEAD", download, kOrigin, true, true},
      {"JSON reply without Origin", "GET", "/nope", "", false, false},
      {"JSON reply to the allowed origin", "GET", "/nope", kOrigin, true, false},
      {"pre-flight without Origin", "OPTIONS", download, "", false, false},
  };
  auto c = Connect();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::string request = tc.method + " " + tc.target + " HTTP/1.1\r\nHost: x\r\n" +
                          "Authorization: Bearer " + Token() + "\r\n";
    if (!tc.origin.empty()) request += "Origin: " + tc.origin + "\r\n";
    auto r = c->Roundtrip(request + "\r\n", /*head=*/tc.method == "HEAD");
    ASSERT_TRUE(r);
    // OPTIONS has to be tested first: the pre-flight case has the download as its target too, and
    // would otherwise be expected to give 200.
    EXPECT_EQ(r->status, tc.method == "OPTIONS" ? 204 : tc.target == download ? 200 : 404);
    // Other reasons to vary (the encoding) may join it in the list.
    const std::string vary = r->Header("Vary").value_or("");
    // The comma is part of the test so that a longer name that merely begins with "Origin" does
    // not pass.
    EXPECT_TRUE(vary == "Origin" || vary.starts_with("Origin,")) << vary;
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin").has_value(), tc.want_allow);
    // Compares optionals: where nothing is to be exposed, the header must be absent, and an empty
    // one would fail.
    EXPECT_EQ(r->Header("Access-Control-Expose-Headers"),
              tc.want_expose ? std::optional<std::string>("Content-Disposition") : std::nullopt);
  }
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 64; ++i) conns.push_back(Connect());
  // All 64 requests are sent before the first reply is read, so the connections are open together
  // and none waits for another to finish.
  for (auto& c : conns) ASSERT_TRUE(c->Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (auto& c : conns) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

// With every descriptor in use, accepting fails; the server logs, waits and tries again, and
// serves the waiting client once descriptors are free.
TEST_F(ServerTest, AcceptSurvivesRunningOutOfDescriptors) {
  // The server runs in this process, so the limit set here covers its descriptors and the test's
  // alike. Only the soft limit is lowered; the hard one stays, which is what lets the old value be
  // restored at the end.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(256, old.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Standard error goes to a file read while the server runs, so that the test sees the
  // failed accepts themselves; made before the descriptors run out.
  std::string err_path = (std::filesystem::temp_directory_path() / "meritbook-err-XXXXXX").string();
  // mkstemp writes the chosen name over the X's, hence the writable data(). The file is then
  // unlinked but lives on as long as a descriptor refers to it.
  const int err_fd = ::mkstemp(err_path.data());
  ASSERT_GE(err_fd, 0);
  ::unlink(err_path.c_str());
  // Keeps the real standard error for the restore below. It has to be taken before dup2 replaces
  // it, and before the descriptors run out.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  ::dup2(err_fd, STDERR_FILENO);
  // Reads the log from its start on each call. err_fd and the redirected standard error share one
  // file offset, so a plain read would move the place where the server writes next; pread takes
  // its own offset, the number of bytes collected so far.
  auto logged = [err_fd] {
    std::string text;
    char chunk[4096];
    for (ssize_t n;
         (n = ::pread(err_fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;) {
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  };

  std::vector<int> fillers;
  // Opens /dev/null until open fails, which uses up every descriptor left under the lowered limit.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());  // room for the client's socket and nothing more
  // The closed number must leave the list: the client's socket is about to get it, and the loop
  // that closes the fillers would otherwise close the client.
  fillers.pop_back();
  auto c = std::make_unique<Conn>(srv_->Port());  // queued by the kernel, not yet accepted
  ASSERT_TRUE(c->connected());
  ASSERT_TRUE(c->Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Once an accept has failed, a few more may fail for 100 ms before descriptors are freed.
  bool failed = false;
  // Polls for at most 30 s and ends as soon as the failure is logged. If it never is, the test
  // goes on to the clean-up and fails at the log check.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !failed && std::chrono::steady_clock::now() < until;) {
    failed = logged().find("Accept error") != std::string::npos;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : fillers) ::close(fd);
  auto r = c->Read();
  // Read before err_fd is closed, as the file is gone from then on.
  const std::string log = logged();
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(err_fd);
  ::setrlimit(RLIMIT_NOFILE, &old);

  // Checked only after standard error and the limit are restored: a failed ASSERT returns at once
  // and would leave both changed for the tests that follow.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(log.find("http: Accept error: Too many open files; retrying in"), std::string::npos)
      << log;
  // Back-off, not a busy loop: 100 ms after the first failure hold at most a handful of
  // retries (5, 10, 20, 40 ms...).
  size_t retries = 0;
  // With those waits, failures fall at about 0, 5, 15, 35 and 75 ms: five in the 100 ms, and the
  // next, after 80 ms more, would be too late. The bound of 8 leaves some room; a busy loop would
  // log far more.
  for (size_t at = 0; (at = log.find("Accept error", at)) != std::string::npos; ++at) ++retries;
  EXPECT_LE(retries, 8u) << log;
}

// Behind a trusted proxy (127.0.0.2) sign-ins count for the client it forwards them for;
// from any other peer "X-Forwarded-For" is not believed and they count for the peer.
class TrustedProxySignInTest : public test_support::LoopbackTest {
 protected:
  void Configure(config::Config& cfg) override {
    cfg.server.trusted_proxies = {*base::IpNetwork::Parse("127.0.0.2/32")};
  }
};

TEST_F(TrustedProxySignInTest, WrongPasswordsCountForTheClientTheProxyNames) {
  constexpr char kProxy[] = "127.0.0.2";
  constexpr char kDirect[] = "127.0.0.1";
  const struct {
    const char* label;
    const char* peer;
    std::string forwarded_for;  // empty: no header
    const char* password;
    int status;
  } steps[] = {
      {"through the proxy, 1", kProxy, "203.0.113.7", "guess-1", 401},
      {"through the proxy, 2", kProxy, "203.0.113.7", "guess-2", 401},
      {"through the proxy, 3", kProxy, "203.0.113.7", "guess-3", 401},
      {"through the proxy, 4", kProxy, "203.0.113.7", "guess-4", 401},
      {"through the proxy, 5", kProxy, "203.0.113.7", "guess-5", 401},
      {"through the proxy, paused", kProxy, "203.0.113.7", "pw", 429},
      {"what the client wrote further left is not believed", kProxy, "198.51.100.1, 203.0.113.7",
       "pw", 429},
      {"another client of the proxy", kProxy, "203.0.113.8", "pw", 200},
      {"the proxy itself", kProxy, "", "pw", 200},
      {"direct, a forged header, 1", kDirect, "203.0.113.21", "guess-1", 401},
      {"direct, a forged header, 2", kDirect, "203.0.113.22", "guess-2", 401},
      {"direct, a forged header, 3", kDirect, "203.0.113.23", "guess-3", 401},
      {"direct, a forged header, 4", kDirect, "203.0.113.24", "guess-4", 401},
      {"direct, a forged header, 5", kDirect, "203.0.113.25", "guess-5", 401},
      {"direct, yet another forged header: paused", kDirect, "203.0.113.26", "pw", 429},
      {"the direct peer's address through the proxy", kProxy, kDirect, "pw", 429},
      {"a forged address through the proxy is untouched", kProxy, "203.0.113.25", "pw", 200},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    // A new connection for each step, made from the step's own peer address, since that address
    // decides whether the header is believed.
    Conn c(Port(), std::chrono::seconds(30), 0, step.peer);
    ASSERT_TRUE(c.connected());
    // The raw string ends with the quote that opens the password, and the last piece closes it.
    // The password goes in unescaped, so the table must not use quotes or backslashes in it.
    const std::string body =
        std::string(R"({"login":"admin","password":")") + step.password + "\"}";
    std::string req =
        "POST /export2/login.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!step.forwarded_for.empty()) req += "X-Forwarded-For: " + step.forwarded_for + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = c.Roundtrip(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, step.status) << r->body;
    if (step.status == 429) {
      EXPECT_EQ(r->Header("Retry-After"), "2");
      EXPECT_EQ(r->body, "{\"error\":\"Too many sign-in attempts; try again in 2 s\"}\n");
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The log has to name the address that each count was kept for: the forwarded client behind the
  // proxy, the proxy itself when it sends no header, and the peer when it connects directly.
  for (const char* line : {
           "login: \"admin\" from 203.0.113.7: refused; paused for 2 s\n",
           "login: \"admin\" from 203.0.113.8: signed in\n",
           "login: \"admin\" from 127.0.0.2: signed in\n",
           "login: \"admin\" from 127.0.0.1: refused; paused for 2 s\n",
           "login: \"admin\" from 203.0.113.25: signed in\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
  }
}

TEST(ServerBind, PortInUseIsReportedByStart) {
  test_support::TempDir dir;
  config::Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.storage.data_dir = dir / "data";
  cfg.token_secret = "0123456789012345678901234567";
  Server first(cfg);
  ASSERT_TRUE(first.Start());
  // The second server is given the port the first one really got. Asking for port 0 again would
  // just yield another free port and no conflict.
  cfg.listen = "127.0.0.1:" + std::to_string(first.Port());
  Server second(cfg);
  models::Status s = second.Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "listen tcp " + cfg.listen + ": bind: address already in use");
}

// No address here gets as far as a listening socket: one has no port, one is an IPv6 address
// without brackets, so its port cannot be told apart, and one has a port that is neither a number
// nor a known service.
TEST(ServerBind, UnusableAddressesAreReported) {
  struct Case {
    const char* listen;
    const char* want;  // start of the error text after "listen tcp <addr>: "
  } cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"::1:80", "too many colons in address"},
      {"127.0.0.1:notaport", "lookup"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.listen);
    config::Config cfg;
    cfg.listen = tc.listen;
    Server srv(cfg);
    models::Status s = srv.Start();
    ASSERT_FALSE(s);
    // rfind with position 0 can match only at the start, so this is a prefix test; what follows
    // the expected words is left open.
    EXPECT_EQ(s.error().message.rfind("listen tcp " + std::string(tc.listen) + ": " + tc.want, 0),
              0u)
        << s.error().message;
  }
}

}  // namespace
}  // namespace meritbook::server
