// The achievement document endpoints: set-doc (add/del/set) and the document download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/serve_file.h"
#include "httpapi/api_fixture.h"
#include "models/records.h"
#include "pg_relay.h"

namespace meritbook::httpapi {
namespace {

namespace fs = std::filesystem;
using meritbook::test_support::ReadFile;
using meritbook::test_support::TempDir;
using meritbook::test_support::WriteFile;

// Shared helpers for the set-doc and download tests. Requests go through the whole API object, and
// results are checked on the response and on a snapshot of the store. The expectations build on
// the demo data: documents 1 and 2 belong to 900001, document 3 to someone else, and the next id
// is 4.
class DocumentsApiTest : public test_support::APITest {
 protected:
  // Sends a form body as the student 900001 unless told otherwise; nullopt stands for a request
  // without a token. The target can be replaced to reach another endpoint or to add a query
  // string.
  http::Response Post(const std::string& body, const std::optional<std::string>& vy_id = "900001",
                      const std::string& target = "/export/set-doc.php") {
    return Call("POST", target, vy_id, body);
  }

  // Unlike Post, this is anonymous by default. The query is appended to the path as it stands, so
  // it must bring its own question mark and percent-encoding.
  http::Response Get(const std::string& query,
                     const std::optional<std::string>& vy_id = std::nullopt,
                     const std::string& range = "") {
    http::Request r = NewRequest("GET", "/export/getDocument.php" + query, vy_id);
    if (!range.empty()) r.headers.Add("Range", range);
    http::Response w;
    // Set by an outer layer: a download never carries them.
    w.headers.Set("Content-Security-Policy", "default-src 'none'");
    w.headers.Set("Cross-Origin-Resource-Policy", "same-origin");
    api_->ServeHttp(w, r);
    return w;
  }

  // Finds deleted documents too, since IsDeleted is not looked at, and gives null when no document
  // has the id.
  const models::UserDoc* FindDoc(const storage::Snapshot& s, int64_t id) {
    for (const models::UserDoc& d : s->UserDocs.get()) {
      if (d.ID == id) return &d;
    }
    return nullptr;
  }

  // Reads the stored figure without recomputing it. The user must have a record: at() throws for
  // an unknown id.
  int64_t PointsOf(const std::string& vy_id) { return Snap()->Users.get().at(vy_id).Points; }

  // Put writes a file below the temp dir, creating its directories.
  std::string Put(const std::string& rel, const std::string& content) {
    const std::string p = dir_ / rel;
    fs::create_directories(fs::path(p).parent_path());
    WriteFile(p, content);
    return p;
  }

  // Reads through the open descriptor that the response carries. pread at offset 0 leaves the
  // descriptor's position alone; a failed read gives an empty string and a short one is cut to the
  // bytes received. A response without a file also gives an empty string.
  static std::string FileContent(const http::Response& w) {
    if (!w.file) return "";
    std::string out(w.file->size, '\0');
    ssize_t n = ::pread(w.file->fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
};

constexpr char kSuccess[] = "{\"ok\":true,\"result\":\"success\"}\n";

// DayAround gives the UTC date `offset` days from now as YYYY-MM-DD; the server's local date
// is within a day of the UTC one in every time zone.
std::string DayAround(int offset) {
  using namespace std::chrono;
  // floor<days> cuts the clock to midnight UTC before the offset is added, so the result is a
  // calendar date.
  const year_month_day d{floor<days>(system_clock::now()) + days(offset)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

// ---- set-doc ----

MERITBOOK_ON_EVERY_STORE(DocumentsApiTest);

TEST_P(DocumentsApiTest, SetDocWithoutTokenIs401) {
  http::Response w = Post("act=add&name=x", std::nullopt);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "{\"error\":\"Unauthorized\"}\n");
}

// The fourth document takes id 4 and moves the counter to 5. The points are counted afresh from
// the live documents: 10 and 15 for the two demo ones and 20 for the new type 3, giving 45,
// whatever figure was stored before. With both img and link_url sent, img wins.
TEST_P(DocumentsApiTest, AddStoresDocumentAndRecomputesPoints) {
  http::Response w =
      Post("act=add&name=N&desc=D&date=2025-02-02&type=3&img=900001_1.pdf&link_url=x");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kSuccess);
  auto s = Snap();
  ASSERT_EQ(s->UserDocs.get().size(), 4u);
  const models::UserDoc& d = s->UserDocs.get().back();
  EXPECT_EQ(d, (models::UserDoc{4, "900001", "N", "D", "2025-02-02", 3, "900001_1.pdf", 0}));
  EXPECT_EQ(s->NextDocID, 5);
  EXPECT_EQ(s->Users.get().at("900001").Points, 10 + 15 + 20);
}

TEST_P(DocumentsApiTest, AddDefaults) {
  struct Case {
    const char* label;
    std::string body;
    std::string link;
    int64_t type;
  };
  // In a form body a plus sign means a blank, so "+2+" arrives as " 2 " and falls back to type 1,
  // while "%2B7" arrives as "+7" and is read as 7.
  const Case cases[] = {
      {"no link at all", "act=add&date=2025-01-01", "", 1},
      {"link_url when img is empty", "act=add&img=&link_url=http://x/y.pdf", "http://x/y.pdf", 1},
      {"type of letters reads 1", "act=add&type=abc&img=a.pdf", "a.pdf", 1},
      {"type with a blank reads 1", "act=add&type=+2+", "", 1},
      {"type with sign", "act=add&type=%2B7", "", 7},
  };
  // Each case adds exactly one document, so the expected id starts at 4 and rises by one per case.
  int64_t id = 4;
  for (const Case& c : cases) {
    ASSERT_EQ(Post(c.body).status, 200) << c.label;
    const models::UserDoc* d = FindDoc(Snap(), id++);
    ASSERT_NE(d, nullptr) << c.label;
    EXPECT_EQ(d->LinkURL, c.link) << c.label;
    EXPECT_EQ(d->Type, c.type) << c.label;
    EXPECT_EQ(d->Name, "") << c.label;
  }
}

TEST_P(DocumentsApiTest, AddWithoutDateUsesLocalToday) {
  ASSERT_EQ(Post("act=add&name=x").status, 200);
  const std::string got = FindDoc(Snap(), 4)->Date;
  EXPECT_TRUE(got == DayAround(-1) || got == DayAround(0) || got == DayAround(1)) << got;
}

TEST_P(DocumentsApiTest, IdsNeverReused) {
  ASSERT_EQ(Post("act=add&name=a").status, 200);
  ASSERT_EQ(Post("act=del&id=4").status, 200);
  ASSERT_EQ(Post("act=add&name=b").status, 200);
  auto s = Snap();
  // Deleting only marks the document. It stays in the list under its id, and the next add gets 5
  // instead of filling the gap.
  EXPECT_EQ(FindDoc(s, 4)->IsDeleted, 1);
  EXPECT_EQ(FindDoc(s, 5)->Name, "b");
  EXPECT_EQ(s->NextDocID, 6);
}

// An imported counter at the largest 64-bit id: the id before it is the last handed out, then
// adding is refused with a clear error rather than wrapping to the smallest.
TEST_P(DocumentsApiTest, IdsNeverPassTheLargest) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(api_->store().Update([](models::DataStore& d) -> models::Status {
    // With the counter one below the maximum, the first add takes kMax - 1 and leaves the counter
    // at kMax. That value is never handed out, because the counter would then have nowhere to go.
    d.NextDocID = kMax - 1;
    return models::Ok();
  }));
  ASSERT_EQ(Post("act=add&name=last").status, 200);
  EXPECT_EQ(FindDoc(Snap(), kMax - 1)->Name, "last");
  const std::string before = Stored();
  http::Response w = Post("act=add&name=past");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body,
            "{\"error\":\"no id left: next_doc_id is at 9223372036854775807, the largest id "
            "there is\"}\n");
  // The refused add must leave the stored data exactly as it was, not just the counter.
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Snap()->NextDocID, kMax);
}

// Deleting a document of another user is answered with success but leaves it live. The request
// still recounts the caller's points, which is why the demo figure 35 becomes 10 + 15 = 25.
TEST_P(DocumentsApiTest, DelOfAnotherUsersDocumentChangesNothingButPoints) {
  ASSERT_EQ(PointsOf("900001"), 35);  // demo figure, not yet recomputed
  http::Response w = Post("act=del&id=3");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kSuccess);
  auto s = Snap();
  EXPECT_EQ(FindDoc(s, 3)->IsDeleted, 0);
  EXPECT_EQ(s->Users.get().at("900001").Points, 25);
  // Deleting an own document drops its points.
  ASSERT_EQ(Post("act=del&id=2").status, 200);
  EXPECT_EQ(FindDoc(Snap(), 2)->IsDeleted, 1);
  EXPECT_EQ(PointsOf("900001"), 10);
}

// An edit writes name, description and date even when the form leaves them out, so sending just a
// type empties all three. The link and the type behave differently: they keep their value when img
// is missing or empty, or when the type is not a number.
TEST_P(DocumentsApiTest, SetOverwritesEditableFields) {
  ASSERT_EQ(Post("act=set&id=1&type=2").status, 200);
  auto s = Snap();
  EXPECT_EQ(*FindDoc(s, 1), (models::UserDoc{1, "900001", "", "", "", 2, "demo-cert-1.pdf", 0}));
  // Document 1 moved to type 2 and now counts 15 instead of 10, next to the 15 of document 2.
  EXPECT_EQ(s->Users.get().at("900001").Points, 15 + 15);

  // Letters keep the type, an empty img keeps the link, link_url is not read.
  ASSERT_EQ(Post("act=set&id=1&name=N&desc=D&date=2024-01-01&type=zz&img=&link_url=L").status, 200);
  EXPECT_EQ(*FindDoc(Snap(), 1),
            (models::UserDoc{1, "900001", "N", "D", "2024-01-01", 2, "demo-cert-1.pdf", 0}));

  ASSERT_EQ(Post("act=set&id=1&img=900001_9.png").status, 200);
  EXPECT_EQ(FindDoc(Snap(), 1)->LinkURL, "900001_9.png");

  // Someone else's document is not touched.
  ASSERT_EQ(Post("act=set&id=3&name=mine").status, 200);
  EXPECT_EQ(FindDoc(Snap(), 3)->Name, "Волонтёрство");
}

// An edit does not bring a deleted document back. Type 3 would be worth 20 points, yet only the 10
// of document 1 remain.
TEST_P(DocumentsApiTest, SetOnDeletedOwnDocumentEditsButCountsNothing) {
  ASSERT_EQ(Post("act=del&id=2").status, 200);
  ASSERT_EQ(Post("act=set&id=2&name=again&type=3").status, 200);
  const models::UserDoc* d = FindDoc(Snap(), 2);
  EXPECT_EQ(d->Name, "again");
  EXPECT_EQ(d->Type, 3);
  EXPECT_EQ(d->IsDeleted, 1);
  EXPECT_EQ(PointsOf("900001"), 10);
}

TEST_P(DocumentsApiTest, UnknownActIs400AndSavesNothing) {
  ASSERT_EQ(Post("act=del&id=999").status, 200);  // the data file now exists
  const std::string before = Stored();
  ASSERT_FALSE(before.empty());
  // The act has to match exactly: another case, a longer word such as "adds" and a beginning such
  // as "se" are all refused, as is an empty or absent one.
  const char* bodies[] = {"act=ADD&name=x", "act=&name=x", "name=x",
                          "act=adds",       "act=remove",  "act=se"};
  for (const char* body : bodies) {
    http::Response w = Post(body);
    EXPECT_EQ(w.status, 400) << body;
    EXPECT_EQ(w.body, "{\"error\":\"Unknown act\"}\n") << body;
  }
  // The act is read from the body only, never from the query.
  EXPECT_EQ(Post("name=x", "900001", "/export/set-doc.php?act=add").status, 400);
  EXPECT_EQ(Stored(), before);
}

TEST_P(DocumentsApiTest, MultipartFormIsReadToo) {
  http::Request r = NewRequest("POST", "/export/set-doc.php", "900001");
  // The boundary named here must be the one in the body, where each part starts with two dashes
  // and the boundary, and the last line ends with two more dashes.
  r.headers.Add("Content-Type", "multipart/form-data; boundary=b0");
  r.body =
      "--b0\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\nadd\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nfrom multipart\r\n"
      "--b0--\r\n";
  http::Response w = Serve(r);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(FindDoc(Snap(), 4)->Name, "from multipart");
}

// A valid caller need not have a user record. The document is stored under the caller's id, and
// recounting the points must not create a record on the side.
TEST_P(DocumentsApiTest, CallerWithoutRecordCanAdd) {
  ASSERT_EQ(Post("act=add&name=x&type=1", "777777").status, 200);
  auto s = Snap();
  EXPECT_EQ(FindDoc(s, 4)->VyID, "777777");
  EXPECT_EQ(s->Users.get().count("777777"), 0u);
}

TEST_P(DocumentsApiTest, SaveFailureIs500WithStoreText) {
  if (!OnFileStore()) GTEST_SKIP() << "a fault of the data directory";
  // A snapshot has to be available before the directory goes, so data that cannot be read in the
  // first place ends the test here.
  ASSERT_TRUE(Snap());
  // Make the data directory unusable: a regular file where it was.
  fs::remove_all(dir_ / "data");
  WriteFile(dir_ / "data", "x");
  http::Response w = Post("act=add&name=x");
  EXPECT_EQ(w.status, 500);
  // Only the JSON error key is checked, leaving the wording of the message open.
  EXPECT_NE(w.body.find("\"error\":\""), std::string::npos) << w.body;
}

// An add whose connection to the database is cut at COMMIT, by a relay between the
// instance and the database, is answered by what became of it: 200 when it is stored, 503
// (safe to retry) when it is not, 500 "outcome unknown" when that cannot be found out; it is
// never stored twice.
using PostgresDocumentsApiTest = DocumentsApiTest;
// The alias gives the same fixture a second suite name, so the tests under it run with the
// Postgres backend alone instead of on every store.
INSTANTIATE_TEST_SUITE_P(Store, PostgresDocumentsApiTest,
                         ::testing::Values(test_support::Backend::kPostgres),
                         test_support::BackendName);

TEST_P(PostgresDocumentsApiTest, AnAddCutAtCommitIsAnsweredByItsOutcome) {
  using Cut = test_support::PgRelay::Cut;
  struct Case {
    const char* name;
    Cut cut;
    // When set, the instance cannot look up afterwards whether its COMMIT took effect, and that
    // makes the difference between 200 and 500 for the same stored row.
    bool unreachable_after;  // the database cannot be reached again for longer than the wait
    int status;
    const char* body;  // exact, when given
    int stored;
  } cases[] = {
      {"answer lost", Cut::kDropAnswer, false, 200, kSuccess, 1},
      {"COMMIT lost", Cut::kBefore, false, 503, nullptr, 0},
      {"answer lost, database gone", Cut::kDropAnswer, true, 500,
       "{\"error\":\"outcome unknown\"}\n", 1},
  };
  test_support::PgRelay relay(test_support::PostgresServer::Shared().dir());
  // Only the instance under test goes through the relay. The check further down uses db_->url()
  // and so still reaches the database when the relay refuses connections. Restart makes the
  // instance use the new address.
  cfg_.storage.postgres.url = relay.Url(db_->name());
  Restart();
  ASSERT_TRUE(Snap());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay is armed anew for each case and waits for a COMMIT that comes after a FOR UPDATE,
    // so that the cut hits the transaction of the add.
    relay.Arm({.statement = "COMMIT",
               .after = "FOR UPDATE",
               .cut = c.cut,
               .then_refuse = c.unreachable_after});
    // The name is different for each case, so the count below sees only the rows this add left
    // behind, not those of earlier cases.
    const std::string name = std::string("cut ") + c.name;
    http::Response w = Post("act=add&type=1&name=" + name);
    // Lifts the refusal that the last case switches on, so the relay lets connections through
    // again.
    relay.Refuse(false);
    // Without this check a 200 could come from an add that was never cut at all.
    EXPECT_TRUE(relay.fired());
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.body != nullptr) {
      EXPECT_EQ(w.body, c.body);
    }
    // Loads the rows afresh from the database rather than asking the instance, whose own view
    // might be wrong after a lost answer.
    auto loaded = storage::OpenPostgres({.url = db_->url()})->LoadAll();
    ASSERT_TRUE(loaded) << loaded.error().message;
    int stored = 0;
    // Adds one for each match, so a repeated insert would show as 2.
    for (const models::UserDoc& d : *loaded->data.UserDocs) stored += d.Name == name;
    EXPECT_EQ(stored, c.stored);
  }
  api_.reset();  // before the relay it reaches the database through
}

// ---- download ----

TEST_P(DocumentsApiTest, DownloadWithoutNameIsPlain400) {
  // Covers no query at all, an empty file, and both parameters empty. The caller has a valid
  // token, so the 400 is about the missing name and not about access.
  for (const char* q : {"", "?file=", "?file=&name="}) {
    http::Response w = Get(q, "900001");
    EXPECT_EQ(w.status, 400) << q;
    EXPECT_EQ(w.body, "bad request\n") << q;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.file);
  }
}

TEST_P(DocumentsApiTest, DownloadHeadersAndBody) {
  const std::string p = Put("uploads/portfolio_docs/900001_1700000000.pdf", "%PDF-1.4 test");
  // The first entry is the access time, the second the modification time. 1700000000 seconds after
  // the epoch is 22:13:20 GMT on 14 November 2023, the Last-Modified expected below.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);

  // The range asks for the first four bytes, yet the handler's response describes the whole file:
  // status 200, length 13 and no Content-Range.
  http::Response w = Get("?file=900001_1700000000.pdf", "900001", "bytes=0-3");
  ASSERT_EQ(w.status, 200);
  ASSERT_TRUE(w.file);
  EXPECT_EQ(w.file->size, 13u);
  EXPECT_EQ(FileContent(w), "%PDF-1.4 test");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(w.headers.Get("Content-Length"), "13");
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "inline; filename=\"900001_1700000000.pdf\"");
  EXPECT_EQ(w.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
  // Get set both of these headers before the call, so their absence shows that the download
  // removes them rather than merely not adding them.
  EXPECT_FALSE(w.headers.Has("Content-Security-Policy"));
  EXPECT_FALSE(w.headers.Has("Cross-Origin-Resource-Policy"));
  EXPECT_FALSE(w.headers.Has("Content-Range"));
}

TEST_P(DocumentsApiTest, NameUsedWhenFileIsEmpty) {
  Put("uploads/avatars/900001_1.png", "png");
  http::Response w = Get("?file=&name=900001_1.png", "900001");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(FileContent(w), "png");
}

// A modification time of zero is taken as unknown, so the header is left out instead of naming 1
// January 1970.
TEST_P(DocumentsApiTest, EpochModificationTimeHasNoLastModified) {
  const std::string p = Put("uploads/sd/900001_2.pdf", "x");
  struct timespec times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  http::Response w = Get("?file=900001_2.pdf", "900001");
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.headers.Has("Last-Modified"));
}

TEST_P(DocumentsApiTest, ContentTypeByExtension) {
  struct Case {
    std::string name;
    std::string type;
    std::string disposition;  // types a browser would run are never shown inline
  };
  // Extensions are matched without regard to case. A name with no extension, an unknown one or
  // just a trailing dot falls back to application/octet-stream. SVG and XML are sent as
  // attachments along with HTML and scripts, because a browser can run script in them when it
  // opens them as a page.
  const Case cases[] = {
      {"900001_1.PDF", "application/pdf", "inline"},
      {"900001_1.Jpg", "image/jpeg", "inline"},
      {"900001_1.jpeg", "image/jpeg", "inline"},
      {"900001_1.png", "image/png", "inline"},
      {"900001_1.GIF", "image/gif", "inline"},
      {"900001_1.txt", "text/plain; charset=utf-8", "inline"},
      {"900001_1.svg", "image/svg+xml", "attachment"},
      {"900001_1.webp", "image/webp", "inline"},
      {"900001_1.json", "application/json", "inline"},
      {"900001_1.html", "text/html; charset=utf-8", "attachment"},
      {"900001_1.HTM", "text/html; charset=utf-8", "attachment"},
      {"900001_1.js", "text/javascript; charset=utf-8", "attachment"},
      {"900001_1.mjs", "text/javascript; charset=utf-8", "attachment"},
      {"900001_1.xml", "text/xml; charset=utf-8", "attachment"},
      {"900001_1.xyz", "application/octet-stream", "inline"},
      {"900001_1", "application/octet-stream", "inline"},
      {"900001_1.", "application/octet-stream", "inline"},
  };
  for (const Case& c : cases) {
    // The files go into the static directory, and the 900001_ prefix lets the caller through the
    // access check, so only the type and the disposition vary.
    Put("static/" + c.name, "data");
    http::Response w = Get("?file=" + c.name, "900001");
    EXPECT_EQ(w.status, 200) << c.name;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(w.headers.Get("Content-Disposition"),
              c.disposition + "; filename=\"" + c.name + "\"");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
  }
}

// A symbolic link in the static directory that leads out of it serves nothing; one that stays
// inside serves its file.
TEST_P(DocumentsApiTest, LinksOutOfTheStaticDirectoryServeNothing) {
  Put("static/files/inside.pdf", "inside");
  // The name starts with the caller's id, so access is granted and the 404 comes from the lookup
  // refusing the link. The target of the second link counts from static itself.
  fs::create_symlink("/etc/passwd", dir_ / "static/900001_1.pdf");
  fs::create_symlink("files/inside.pdf", dir_ / "static/900001_2.pdf");
  http::Response out = Get("?file=900001_1.pdf", "900001");
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.body, "404 page not found\n");
  http::Response in = Get("?file=900001_2.pdf", "900001");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(FileContent(in), "inside");
}

TEST_P(DocumentsApiTest, AccessRules) {
  Put("uploads/portfolio_docs/900001_5.pdf", "mine");
  ASSERT_TRUE(
      api_->store()
          .Update([](models::DataStore& d) -> models::Status {
            // The fourth value is the key that opens the first student's files without a token;
            // the next row gives the second student a different one.
            d.Ext.mut().push_back({"900001", "selfportfolio", "900001", "aaaaaaaaaaaa", ""});
            d.Ext.mut().push_back({"900002", "selfportfolio", "900002", "bbbbbbbbbbbb", ""});
            // The index operator creates the record if there is none yet, so this works whether or
            // not the demo data has this user.
            d.Users.mut()["900003"].Admin = "1";
            return models::Ok();
          })
          .has_value());
  struct Case {
    const char* label;
    std::string query;
    std::optional<std::string> caller;
    int status;
  };
  // A key that is sent decides by itself: the owner is turned away when the key is another
  // student's, although the token alone would do. A file that belongs to nobody is refused even to
  // an admin, and with 403 rather than 404.
  const Case cases[] = {
      {"anonymous", "?file=900001_5.pdf", std::nullopt, 403},
      {"other student", "?file=900001_5.pdf", "900002", 403},
      {"owner", "?file=900001_5.pdf", "900001", 200},
      {"admin", "?file=900001_5.pdf", "900003", 200},
      {"matching key, no token", "?file=900001_5.pdf&key=aaaaaaaaaaaa", std::nullopt, 200},
      {"owner with another's key", "?file=900001_5.pdf&key=bbbbbbbbbbbb", "900001", 403},
      {"no owner", "?file=secret.pdf", "900003", 403},
  };
  for (const Case& c : cases) {
    http::Response w = Get(c.query, c.caller);
    EXPECT_EQ(w.status, c.status) << c.label;
    if (c.status == 403) {
      EXPECT_EQ(w.body, "{\"error\":\"Forbidden\"}\n") << c.label;
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(FileContent(w), "mine") << c.label;
    }
  }
}

// The C calls that open files stop at a NUL, while the type and owner checks see the whole
// name: "900001_7.pdf%00.html" would otherwise serve the owner's upload as a page.
TEST_P(DocumentsApiTest, NamesWithControlBytesFindNothingAndAreNeverStored) {
  // The content is script on purpose: it would run if the upload were ever sent with an HTML type.
  Put("uploads/portfolio_docs/900001_7.pdf", "<script>alert(1)</script>");
  ASSERT_TRUE(
      api_->store()
          .Update([](models::DataStore& d) -> models::Status {
            d.Ext.mut().push_back({"900001", "selfportfolio", "900001", "aaaaaaaaaaaa", ""});
            return models::Ok();
          })
          .has_value());
  // Requests come both with the key and with the owner's token, so access is granted either way
  // and only the name can cause the 404. In the last entry the part after the final slash is a
  // clean, existing name; it still finds nothing, so the whole name is checked before it is cut
  // down.
  const struct {
    const char* query;
    std::optional<std::string> caller;
  } kDownloads[] = {
      {"?file=900001_7.pdf%00.html&key=aaaaaaaaaaaa", std::nullopt},
      {"?file=900001_7.pdf%00.svg&key=aaaaaaaaaaaa", std::nullopt},
      {"?file=900001_7.pdf%00.js", "900001"},
      {"?name=900001_7.pdf%00.html", "900001"},
      {"?file=900001_7.pdf%0a", "900001"},
      {"?file=900001_7.pdf%01", "900001"},
      {"?file=900001_7.pdf%7f", "900001"},
      {"?file=../x/900001_7.pdf%00/../900001_7.pdf", "900001"},
  };
  for (const auto& c : kDownloads) {
    http::Response w = Get(c.query, c.caller);
    EXPECT_EQ(w.status, 404) << c.query;
    EXPECT_EQ(w.body, "404 page not found\n") << c.query;
    EXPECT_FALSE(w.file) << c.query;
  }
  // The counterpart: the same file under its plain name is served as a PDF, so the refusals above
  // are due to the control bytes.
  http::Response plain = Get("?file=900001_7.pdf&key=aaaaaaaaaaaa");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.Get("Content-Type"), "application/pdf");

  // One snapshot covers the whole table below. As every request in it must be refused, documents,
  // users, portfolio entries and the id counter all have to equal it at the end.
  const storage::Snapshot before = Snap();
  const struct {
    const char* target;
    const char* body;
  } kStores[] = {
      {"/export/set-doc.php", "act=add&name=x&img=900001_7.pdf%00.html"},
      {"/export/set-doc.php", "act=add&name=x&link_url=900002_1.pdf%00x"},
      {"/export/set-doc.php", "act=add&name=x&img=a%0Ab.pdf"},
      {"/export/set-doc.php", "act=set&id=1&img=demo%01.pdf"},
      {"/export/set-portfolio.php", "img=a.png%00.html"},
      {"/export/set-portfolio.php", "link=generate&img=%1b.png"},
  };
  for (const auto& c : kStores) {
    http::Response w = Post(c.body, "900001", c.target);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(w.body, "{\"error\":\"Invalid file name\"}\n") << c.body;
  }
  const storage::Snapshot after = Snap();
  EXPECT_EQ(after->UserDocs.get(), before->UserDocs.get());
  EXPECT_EQ(after->Users.get(), before->Users.get());
  EXPECT_EQ(after->Ext.get(), before->Ext.get());
  EXPECT_EQ(after->NextDocID, before->NextDocID);
}

// A document's link decides who may read a file, so a student may link only their own
// uploads and files nobody else links to.
TEST_P(DocumentsApiTest, DocumentLinksCannotClaimAnotherUsersFile) {
  Put("uploads/portfolio_docs/800001_1700000000.pdf", "tutor's file");
  const std::string kOther = "{\"error\":\"File belongs to another user\"}\n";
  // Ownership follows from the id before the underscore or from an existing document with the same
  // link. A path is judged by its last part, so a longer spelling does not help. "0900001_1.pdf"
  // is refused because its id is compared as text and is not the caller's 900001. Names that
  // nobody links to, including outside addresses, stay free.
  const struct {
    const char* label;
    const char* body;
    int status;
  } kCases[] = {
      {"the tutor's guessable upload", "act=add&name=x&img=800001_1700000000.pdf", 403},
      {"the same as a longer path",
       "act=add&name=x&link_url=/uploads/portfolio_docs/800001_1700000000.pdf", 403},
      {"another student's link", "act=add&name=x&img=demo-cert-3.pdf", 403},
      {"an old document pointed at it", "act=set&id=1&name=x&img=demo-cert-3.pdf", 403},
      {"an upload prefixed with another id", "act=add&name=x&img=0900001_1.pdf", 403},
      {"own upload", "act=add&name=x&img=900001_1700000000.pdf", 200},
      {"own existing link again", "act=add&name=x&img=demo-cert-1.pdf", 200},
      {"a file nobody links to", "act=add&name=x&img=https://example.org/cert.pdf", 200},
      {"no link at all", "act=add&name=x", 200},
      {"an edit that keeps the link", "act=set&id=1&name=y", 200},
  };
  for (const auto& c : kCases) {
    // Taken anew for each case, because the accepted ones add or edit documents and the comparison
    // after a refusal must start from the current state.
    const storage::Snapshot before = Snap();
    http::Response w = Post(c.body);
    EXPECT_EQ(w.status, c.status) << c.label;
    if (c.status == 403) {
      EXPECT_EQ(w.body, kOther) << c.label;
      EXPECT_EQ(Snap()->UserDocs.get(), before->UserDocs.get()) << c.label;
      EXPECT_EQ(Snap()->NextDocID, before->NextDocID) << c.label;
    }
  }

  // A link stored before these checks existed does not lock the uploader out, nor give the
  // linking student the file: a stored upload belongs to the id in its name.
  ASSERT_TRUE(api_->store()
                  .Update([](models::DataStore& d) -> models::Status {
                    // The old link is placed at the front of the list, where a search by link
                    // would meet the student's document first. The id in the file name still has
                    // to win: the uploader gets the file and the student does not.
                    std::vector<models::UserDoc> docs = {
                        {99, "900001", "old", "", "", 1, "800001_1700000000.pdf", 0}};
                    docs.insert(docs.end(), d.UserDocs->begin(), d.UserDocs->end());
                    d.UserDocs = std::move(docs);
                    return models::Ok();
                  })
                  .has_value());
  EXPECT_EQ(Get("?file=800001_1700000000.pdf", "800001").status, 200);
  EXPECT_EQ(Get("?file=800001_1700000000.pdf", "900001").status, 403);
}

TEST_P(DocumentsApiTest, OverlongTextsAndTooManyDocumentsAreRefused) {
  // The limits are changed without a restart and apply from the next request on. The date and the
  // link are measured against name_chars too; only the description has text_chars. The usual
  // ten-character date is therefore too long here, and the accepted requests send just a year.
  cfg_.limits.name_chars = 4;
  cfg_.limits.text_chars = 6;
  cfg_.limits.documents_per_user = 3;  // the demo student has two
  const storage::Snapshot before = Snap();
  const struct {
    const char* body;
    const char* error;
  } kCases[] = {
      {"act=add&name=abcde", "Field name is too long (at most 4 characters)"},
      {"act=add&name=a&desc=1234567", "Field desc is too long (at most 6 characters)"},
      {"act=add&name=a&date=2024-01-01", "Field date is too long (at most 4 characters)"},
      {"act=add&name=a&link_url=abcde", "Field link_url is too long (at most 4 characters)"},
      {"act=set&id=1&desc=1234567", "Field desc is too long (at most 6 characters)"},
  };
  for (const auto& c : kCases) {
    http::Response w = Post(c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.body;
  }
  EXPECT_EQ(Snap()->UserDocs.get(), before->UserDocs.get());

  // Four Cyrillic letters are four characters, though eight bytes.
  EXPECT_EQ(Post("act=add&name=%D0%AF%D0%AF%D0%AF%D0%AF&date=2024").body, kSuccess);
  // The add before this one brought the student to three live documents, so the next is one too
  // many. Deleted documents do not count, which is why a deletion frees a place.
  http::Response full = Post("act=add&name=b&date=2024");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, "{\"error\":\"Too many documents: at most 3 per user\"}\n");
  // Deleting one makes room again.
  EXPECT_EQ(Post("act=del&id=1").body, kSuccess);
  EXPECT_EQ(Post("act=add&name=b&date=2024").body, kSuccess);
}

// LiveTextOf: the bytes of the texts of `vy_id`'s live documents (owner id, name, description,
// date, link), what the per-user cap weighs.
uint64_t LiveTextOf(const storage::Snapshot& s, const std::string& vy_id) {
  uint64_t n = 0;
  for (const models::UserDoc& d : s->UserDocs.get()) {
    if (d.VyID == vy_id && d.IsDeleted == 0) {
      // Sizes are in bytes, not characters. A bare document of 900001 with the date 2024 weighs 6
      // + 4 = 10.
      n += d.VyID.size() + d.Name.size() + d.Desc.size() + d.Date.size() + d.LinkURL.size();
    }
  }
  return n;
}

TEST_P(DocumentsApiTest, TextOfOnesDocumentsIsCapped) {
  const uint64_t demo = LiveTextOf(Snap(), "900001");
  // Room for 100 more bytes; an added document weighs its owner id (6) and date (4) as well.
  cfg_.limits.text_bytes_per_user = demo + 100;
  const std::string refusal = "{\"error\":\"Too much text: at most " + std::to_string(demo + 100) +
                              " bytes in the documents of one user\"}\n";
  const std::string a40(40, 'a'), a41(41, 'a'), b40(40, 'b'), a50(50, 'a');
  struct Case {
    const char* label;
    std::string body;
    int status;
    uint64_t text;  // the live text of 900001 afterwards, beyond the demo's
  };
  // The rows build on each other. A 40-letter name weighs 50 with owner and date, so the first add
  // makes 50 and the next accepted one reaches 100 as document 5; refused adds use up no id.
  // Renaming it to 41 letters would give 101 and is refused, while one letter gives 50 + 11 = 61.
  // Once deleted, document 4 can take a longer text without weighing anything.
  const Case cases[] = {
      {"add within the cap", "act=add&date=2024&name=" + a40, 200, 50},
      {"add past the cap", "act=add&date=2024&name=" + a50, 400, 50},
      {"add up to the cap exactly", "act=add&date=2024&name=" + a40, 200, 100},
      {"add of a bare document past the cap", "act=add&date=2024", 400, 100},
      {"edit that grows past the cap", "act=set&id=5&date=2024&name=" + a41, 400, 100},
      {"edit that keeps the total", "act=set&id=5&date=2024&name=" + b40, 200, 100},
      {"edit that shrinks", "act=set&id=5&date=2024&name=b", 200, 61},
      {"edit that grows within the cap", "act=set&id=5&date=2024&name=" + b40, 200, 100},
      {"deleting makes room", "act=del&id=4", 200, 50},
      {"add into the room made", "act=add&date=2024&name=" + a40, 200, 100},
      {"a deleted document is not counted", "act=set&id=4&date=2024&name=" + a50, 200, 100},
      {"another user has room of their own", "act=add&date=2024&name=" + a50, 200, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label is more than a description: its beginning picks the caller, so rewording the last
    // row would send that add as 900001 and break the expectation.
    const std::string caller =
        std::string(c.label).starts_with("another user") ? "900002" : "900001";
    http::Response w = Post(c.body, caller);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.status == 200 ? kSuccess : refusal);
    // The first student's text is measured in every row, so an add by 900002 has to leave it at
    // 100.
    EXPECT_EQ(LiveTextOf(Snap(), "900001"), demo + c.text);
  }

  // Data from before the cap: a user above it may shrink or keep, never grow.
  cfg_.limits.text_bytes_per_user = 10;
  const std::string over =
      "{\"error\":\"Too much text: at most 10 bytes in the documents of "
      "one user\"}\n";
  EXPECT_EQ(Post("act=set&id=5&date=2024&name=" + a41).body, over);
  EXPECT_EQ(Post("act=set&id=5&date=2024&name=" + a40).body, kSuccess);
  EXPECT_EQ(Post("act=set&id=5&date=2024&name=a").body, kSuccess);
  EXPECT_EQ(Post("act=add&date=2024").body, over);
  EXPECT_EQ(Post("act=del&id=6").body, kSuccess);
  cfg_.limits.text_bytes_per_user = 0;  // no cap
  EXPECT_EQ(Post("act=add&date=2024&name=" + a50).body, kSuccess);
}

TEST_P(DocumentsApiTest, ParallelAddsCannotPassTheTextCapTogether) {
  // Room for exactly three bare documents (owner id and date: 10 bytes each).
  cfg_.limits.text_bytes_per_user = LiveTextOf(Snap(), "900001") + 35;
  constexpr int kAdds = 8;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdds; ++i) {
    // Each thread builds its own request and response and shares only the API object and the
    // atomic counter. Failures are counted rather than asserted inside the threads.
    threads.emplace_back([&] {
      http::Request r = NewRequest("POST", "/export/set-doc.php", "900001");
      r.headers.Add("Content-Type", test_support::kFormType);
      r.body = "act=add&date=2024";
      http::Response w;
      api_->ServeHttp(w, r);
      if (w.status == 200) ++added;
    });
  }
  // All threads must be done before the counter and the final snapshot are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(added.load(), 3);
  EXPECT_LE(LiveTextOf(Snap(), "900001"), cfg_.limits.text_bytes_per_user);
}

TEST_P(DocumentsApiTest, PathsInNamesAreReducedToBaseNames) {
  Put("uploads/portfolio_docs/900001_5.pdf", "inside");
  // Files outside the searched directories, named so the owner would be allowed.
  Put("uploads/900001_6.pdf", "outside");
  Put("900001_7.pdf", "outside");
  struct Case {
    const char* label;
    std::string name;
    int status;
  };
  // Both the access check and the lookup work on the last part of the path. "../900001_6.pdf"
  // becomes 900001_6.pdf, which the caller may read, but that file lies in uploads itself and not
  // in a directory that is searched, hence 404. "/etc/passwd" becomes passwd, which has no owner,
  // so it stops at 403 before any lookup.
  const Case cases[] = {
      {"dot-dot prefix", "../../900001_5.pdf", 200},
      {"absolute", "/etc/900001_5.pdf", 200},
      {"dot-dot to base dir", "../900001_6.pdf", 404},
      {"absolute outside", dir_ / "900001_7.pdf", 404},
      {"absolute, no owner", "/etc/passwd", 403},
      {"dot", ".", 403},
      {"dot-dot", "..", 403},
  };
  for (const Case& c : cases) {
    http::Response w = Get("?file=" + c.name, "900001");
    EXPECT_EQ(w.status, c.status) << c.label;
    if (c.status == 200) {
      EXPECT_EQ(FileContent(w), "inside") << c.label;
    } else if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << c.label;
    }
  }
}

TEST_P(DocumentsApiTest, DotNamesNeverYieldAFile) {
  // A live document with an empty link makes "." owned, so the lookup itself is reached.
  ASSERT_EQ(Post("act=add&name=x").status, 200);
  // For both names it is enough that no file comes out, be it through 403 or 404. The exact answer
  // is pinned below for "." alone, which the empty link makes readable.
  for (const char* name : {".", ".."}) {
    http::Response w = Get(std::string("?file=") + name, "900001");
    EXPECT_NE(w.status, 200) << name;
    EXPECT_FALSE(w.file) << name;
  }
  http::Response w = Get("?file=.", "900001");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

// The id in the name is enough to pass the access check, though no such file exists. The caller
// then gets the plain-text 404, not the JSON 403.
TEST_P(DocumentsApiTest, AllowedButMissingIsPlain404) {
  http::Response w = Get("?file=900001_404.pdf", "900001");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_P(DocumentsApiTest, NonRegularFileIsNotServed) {
  fs::create_directories(dir_ / "uploads/portfolio_docs");
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so a plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "uploads/portfolio_docs/900001_8.pdf").c_str(), 0644), 0);
  http::Response w = Get("?file=900001_8.pdf", "900001");  // must not block
  EXPECT_EQ(w.status, 404);
  EXPECT_FALSE(w.file);
}

// Calls ServeFile directly, as the download endpoint would turn a name with control bytes away
// earlier. The quote and the backslash each gain a backslash, and CR and LF each become a blank,
// which explains the two blanks in the expected value. Left as they are, the line break would end
// the header and start another one named X-Evil.
TEST(ServeFile, FilenameIsQuotedSafely) {
  TempDir dir;
  const std::string p = dir / "a\"b\\c\r\nX-Evil: 1.txt";
  WriteFile(p, "x");
  http::Response w;
  http::ServeFile(w, p);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Disposition"),
            "inline; filename=\"a\\\"b\\\\c  X-Evil: 1.txt\"");
}

}  // namespace
}  // namespace meritbook::httpapi
