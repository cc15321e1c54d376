// The portfolio archive: its entries and page, who may fetch it, which files it holds for
// whom, stored links that try to pull in files from outside the document directories, safe
// entry names, and the archive made while it is read: no file on disk, a bounded number at
// once.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "httpapi/api_fixture.h"
#include "httpapi/portfolio_archive.h"
#include "httpapi/unzip.h"
#include "models/records.h"
#include "portfolio/seed.h"

namespace meritbook::httpapi {
namespace {

namespace fs = std::filesystem;

// The archive and the plain view of the same portfolio. Tests ask both with one query and token,
// since portfolio.json has to equal the view's body byte for byte and a refusal has to be the
// view's own.
constexpr char kArchive[] = "/export2/portfolio-archive.php";
constexpr char kPortfolio[] = "/export2/portfolio.php";
constexpr char kCode[] = "c0ffee123456";     // a share code of "900002"
constexpr char kExpired[] = "0123456789ab";  // a share code of "900002" that has expired
constexpr char kSecret[] = "outside the document directories";

using test_support::Entry;
using test_support::ReplyStream;
using test_support::Unzip;

// Keeps the order and any duplicates, so a comparison with a full list also catches an extra,
// repeated or misplaced entry.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

// Takes the first entry of that name. With none, the test is marked failed and goes on with an
// empty text.
std::string Content(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries) {
    if (e.name == name) return e.content;
  }
  ADD_FAILURE() << "no entry " << name;
  return "";
}

// Compares bytes, so Cyrillic parts match only in the same UTF-8 form.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ArchiveTest: the API fixture with $TMPDIR pointed at a directory of its own, which must be
// empty again after every test: an archive is never left on disk.
class ArchiveTest : public test_support::APITest {
 protected:
  // $TMPDIR has to change before the base class makes the API, so that whatever the API puts there
  // is seen by the check in TearDown. The fixture's own dir_ exists since construction and so does
  // not count.
  void SetUp() override {
    scoped_tmpdir_.emplace(tmp_.path());
    APITest::SetUp();
  }
  // Runs after the test body's locals are gone, replies and their streams included, so a file
  // still present here has outlived its reply. The variable is put back first, whatever the check
  // finds.
  void TearDown() override {
    scoped_tmpdir_.reset();
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "an archive stayed in $TMPDIR";
  }

  // Put writes a file under the fixture's directory ("uploads/portfolio_docs/x.pdf").
  std::string Put(const std::string& rel, const std::string& content) {
    // The name is used as given: a backslash or a colon in it is an ordinary character of a POSIX
    // file name, which some tests rely on.
    const std::string path = dir_ / rel;
    fs::create_directories(fs::path(path).parent_path());
    test_support::WriteFile(path, content);
    return path;
  }

  // Change runs `fn` on the stored dataset directly, past every check a request would meet.
  void Change(std::function<void(models::DataStore&)> fn) {
    // A failed update is reported, but the assertion only leaves Change: the calling test runs on
    // with the dataset unchanged.
    ASSERT_TRUE(api_->store().Update([&](models::DataStore& d) -> models::Status {
      fn(d);
      return models::Ok();
    }));
  }

  // AddDoc stores a live document of `vy_id` linking to `link`.
  void AddDoc(const std::string& vy_id, const std::string& link, const std::string& name = "Doc",
              const std::string& desc = "") {
    // Taking the id and advancing NextDocID in one step gives each added document an id of its
    // own. The link is stored exactly as passed, however odd.
    Change([&](models::DataStore& d) {
      d.UserDocs.mut().push_back(
          {d.NextDocID++, vy_id, name, desc, "2025-02-01", 1, link, /*IsDeleted=*/0});
    });
  }

  // SeedCodes: a live share code and an expired one of "900002", whose portfolio is not
  // published, and a tutor's record.
  void SeedCodes() {
    // The two share records differ in their dates: the live one stops after its first date, the
    // expired one adds a second that is long past. The tutor's VyID is set by hand because
    // indexing by the id fills only the key.
    Change([](models::DataStore& d) {
      d.Users.mut()["900002"].IsPublished = "0";
      d.Ext.mut().push_back({"900002", "selfportfolio", "900002", kCode, "2024-01-01T10:00:00Z"});
      d.Ext.mut().push_back({"900002", "selfportfolio", "900002", kExpired, "2020-01-01T10:00:00Z",
                             "2020-02-01T10:00:00Z", ""});
      models::User& tutor = d.Users.mut()["800001"];
      tutor.VyID = "800001";
      tutor.Tutor = "3";
    });
  }

  // Declared before scoped_tmpdir_ and so destroyed after it: $TMPDIR no longer points at the
  // directory when that is removed.
  test_support::TempDir tmp_;
  std::optional<test_support::ScopedTmpdir> scoped_tmpdir_;
};

// Each TEST_P below runs twice, on the data file and on PostgreSQL. The plain TESTs on file names
// need no store and run once.
MERITBOOK_ON_EVERY_STORE(ArchiveTest);

// The demo student has two documents, and only one file is put in place, so one archive shows both
// outcomes: a linked entry, and a name on the page without an entry.
TEST_P(ArchiveTest, HoldsTheViewThePageAndThePresentFiles) {
  Put("uploads/portfolio_docs/demo-cert-1.pdf", "%PDF-1.4 first");  // demo-cert-2.pdf is missing
  Snap();  // the data file as the first request leaves it
  const std::string stored = Stored();
  // Read before the call, and the clock again after it: an archive made at 23:59:59 and checked at
  // 00:00:01 matches the first of the two dates.
  const std::time_t before = std::time(nullptr);

  http::Response w = Call("GET", kArchive, "900001");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/zip");
  // Dated today (the test may run across midnight).
  const std::string disposition(w.headers.Get("Content-Disposition"));
  EXPECT_TRUE(disposition == "attachment; filename=\"portfolio-900001-" +
                                 test_support::DateOf(before) + ".zip\"" ||
              disposition == "attachment; filename=\"portfolio-900001-" +
                                 test_support::DateOf(std::time(nullptr)) + ".zip\"")
      << disposition;
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));

  const std::vector<Entry> entries = Unzip(ReplyStream(w));
  // The whole list is compared: the missing demo-cert-2.pdf must not leave even an empty entry.
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"portfolio.json", "index.html", "files/demo-cert-1.pdf"}));
  EXPECT_EQ(Content(entries, "files/demo-cert-1.pdf"), "%PDF-1.4 first");
  // The demo dataset stores stale points (35 for 25): the archive shows them recomputed but
  // leaves the data file as it was.
  EXPECT_EQ(Stored(), stored);
  // The view is asked only after the stored data was compared, so a change found there can only
  // come from the archive.
  EXPECT_EQ(Content(entries, "portfolio.json"), Call("GET", kPortfolio, "900001").body);

  const std::string page = Content(entries, "index.html");
  // The long part spans a whole table row, so it also fixes the order of the cells: name, date,
  // type, description, file.
  for (const std::string& part : {
           std::string("<meta charset=\"utf-8\">"),
           std::string("<h1>") + portfolio::kDemoStudentFio + "</h1>",
           std::string("<tr><th>Факультет</th><td>Институт информационных технологий</td></tr>"),
           std::string("<tr><th>Курс</th><td>3</td></tr>"),
           std::string("<tr><th>Группа</th><td>101 09.03.01 ИВТ — ПО СВТ</td></tr>"),
           std::string("Баллы: <strong>25</strong>"),
           std::string("<td>Грамота за успехи в учёбе</td><td>2024-03-15</td><td>Грамота "
                       "деканата</td><td class=\"desc\">За отличную успеваемость</td><td><a "
                       "href=\"files/demo-cert-1.pdf\">demo-cert-1.pdf</a></td>"),
           std::string("<span class=\"missing\">demo-cert-2.pdf (файл не найден)</span>"),
       }) {
    EXPECT_TRUE(Contains(page, part)) << part << "\n" << page;
  }
  EXPECT_FALSE(Contains(page, "href=\"files/demo-cert-2.pdf\"")) << page;
  // Self-contained: nothing is fetched from anywhere.
  for (const char* outside : {"http:", "https:", "<script", "<link", "src="}) {
    // A plain search over the page: a document text holding "http:" would fail it too, so the demo
    // texts shown here must stay free of such words.
    EXPECT_FALSE(Contains(page, outside)) << outside;
  }
}

TEST_P(ArchiveTest, PageEscapesTextsAndLinks) {
  // Markup goes into each kind of text the page prints: the owner's name and a type's name here, a
  // document's name and description below.
  Change([](models::DataStore& d) {
    d.Users.mut()["900001"].VyFio = "<b>Иванов</b> & \"сын\"";
    d.UserDocTypes.mut()[0].Name = "Тип <i>";
  });
  Put("static/отчёт 1+1#?.pdf", "report");
  AddDoc("900001", "/static/отчёт 1+1#?.pdf", "<script>alert('x')</script>", "a < b && c > d");
  // Two documents with one file: one entry, two links.
  AddDoc("900001", "отчёт 1+1#?.pdf", "Again");

  const std::vector<Entry> entries = Unzip(ReplyStream(Call("GET", kArchive, "900001")));
  // The demo files were not put in place, so the shared file is the only one, under its raw name:
  // only the page's href is percent-encoded.
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"portfolio.json", "index.html", "files/отчёт 1+1#?.pdf"}));
  EXPECT_EQ(Content(entries, "files/отчёт 1+1#?.pdf"), "report");
  const std::string page = Content(entries, "index.html");
  // The href needs both kinds of care. In "1+1#?" the characters become %2B, %23 and %3F, as a
  // bare "#" would start a fragment and "?" a query, and the browser would look for a shorter file
  // name. The link's text is only HTML-escaped, and keeps them.
  for (const std::string part : {
           "<title>Портфолио: &lt;b&gt;Иванов&lt;/b&gt; &amp; &quot;сын&quot;</title>",
           "<h1>&lt;b&gt;Иванов&lt;/b&gt; &amp; &quot;сын&quot;</h1>",
           "<td>Тип &lt;i&gt;</td>",
           "<td>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</td>",
           "<td class=\"desc\">a &lt; b &amp;&amp; c &gt; d</td>",
           "<a href=\"files/%D0%BE%D1%82%D1%87%D1%91%D1%82%201%2B1%23%3F.pdf\">отчёт 1+1#?.pdf</a>",
       }) {
    EXPECT_TRUE(Contains(page, part)) << part << "\n" << page;
  }
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // The second search starts one byte after the first hit. With no link at all, npos + 1 wraps to
  // 0, the search finds nothing again and the check still fails.
  const size_t first = page.find("href=\"files/%D0");
  EXPECT_NE(page.find("href=\"files/%D0", first + 1), std::string::npos) << "second link";
}

// Each case goes to the archive and to the view, so a change of rights in one of them alone shows
// up as a difference.
TEST_P(ArchiveTest, OpensForWhomTheViewOpens) {
  SeedCodes();
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> token_of;
    int status;
    std::string owner;  // whose archive, for 200
  };
  // A key, when sent, decides alone: a wrong one gives 404 even beside a valid token, and a right
  // one opens an unpublished portfolio but only its owner's, so a foreign pid gives 403.
  const Case cases[] = {
      {"key, unpublished owner", "?key=c0ffee123456", std::nullopt, 200, "900002"},
      {"key with the owner's pid", "?key=c0ffee123456&pid=900002", std::nullopt, 200, "900002"},
      {"key with another pid", "?key=c0ffee123456&pid=900001", std::nullopt, 403, ""},
      {"expired key", "?key=0123456789ab", std::nullopt, 404, ""},
      {"unknown key beats a valid token", "?key=nope", "900001", 404, ""},
      {"no key, no token", "", std::nullopt, 401, ""},
      {"token: own", "", "900001", 200, "900001"},
      {"token: another's published pid", "?pid=900003", "900001", 200, "900003"},
      {"token: another's unpublished pid", "?pid=900002", "900001", 403, ""},
      {"tutor: unpublished pid", "?pid=900002", "800001", 200, "900002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response w = Call("GET", kArchive + c.query, c.token_of);
    http::Response view = Call("GET", kPortfolio + c.query, c.token_of);
    ASSERT_EQ(w.status, c.status) << w.body;
    ASSERT_EQ(view.status, c.status);
    if (c.status != 200) {
      // The very reply the view gives.
      EXPECT_EQ(w.body, view.body);
      EXPECT_EQ(w.headers.Get("Content-Type"), view.headers.Get("Content-Type"));
      // A refusal must be an ordinary reply with a body; a stream here would mean an archive had
      // been started.
      EXPECT_FALSE(w.stream);
      continue;
    }
    // The dash after the id makes the match cover the whole id, not just the beginning of a longer
    // one.
    EXPECT_TRUE(Contains(std::string(w.headers.Get("Content-Disposition")),
                         "filename=\"portfolio-" + c.owner + "-"));
    EXPECT_EQ(Content(Unzip(ReplyStream(w)), "portfolio.json"), view.body);
  }
}

// Every forbidden file is given the same marker text, which is then searched for in all entries,
// whatever name it might have slipped in under.
TEST_P(ArchiveTest, StoredLinksNeverReachOutsideTheDocumentDirectories) {
  fs::create_directories(dir_ / "static");
  // Placed where the links really lead: from uploads/portfolio_docs, "../../secret.txt" is this
  // file and "../secret.txt" the one in uploads. A link that was followed would therefore find
  // something to leak, instead of passing because nothing is there.
  const std::string secret = Put("secret.txt", kSecret);
  Put("uploads/secret.txt", kSecret);  // the upload base itself is no document directory
  Put("uploads/portfolio_docs/900001_1.pdf", "mine");
  Put("uploads/portfolio_docs/900002_1700000000.pdf", kSecret);  // another user's upload
  Put("uploads/portfolio_docs/..\\..\\secret.txt", kSecret);     // unsafe to unpack on Windows
  // Opening a pipe for reading blocks until a writer comes, unless opened without blocking, so a
  // link to it that is opened carelessly would hang the request.
  ASSERT_EQ(::mkfifo((dir_ / "uploads/portfolio_docs/pipe.pdf").c_str(), 0600), 0);
  // These names lie inside a document directory and hold no "..", so a check of the link's text
  // alone would let them through.
  ASSERT_EQ(::symlink(secret.c_str(), (dir_ / "static/link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (dir_ / "static/etc").c_str()), 0);

  // Climbing, absolute, percent-encoded, empty and backslashed links. The one with a NUL gives its
  // length, 10 + 1 + 4 = 15 bytes, because a string built without it would end at the NUL, just as
  // a C file call would see only "secret.txt".
  const std::string links[] = {
      "../../secret.txt",
      "../secret.txt",
      "portfolio_docs/../../secret.txt",
      secret,
      "/etc/passwd",
      "file:///etc/passwd",
      "etc/passwd/",
      "%2e%2e/%2e%2e/secret.txt",
      "%2e%2e%2fsecret.txt",
      "..%2f..%2fsecret.txt",
      "..",
      ".",
      "/",
      "",
      "secret.txt\n",
      std::string("secret.txt\0.pdf", 15),
      "..\\..\\secret.txt",
      "900002_1700000000.pdf",
      "pipe.pdf",
      "link.pdf",
      "etc",
  };
  for (const std::string& link : links) {
    // No request stores a NUL byte, and the database could not hold one.
    if (!OnFileStore() && link.find('\0') != std::string::npos) continue;
    // Every attempt is a live document of the same user, so one bad link that failed the whole
    // request would show as well: the archive must still come with status 200.
    AddDoc("900001", link, "Попытка");
  }
  AddDoc("900001", "/uploads/portfolio_docs/900001_1.pdf", "Своя");

  http::Response w = Call("GET", kArchive, "900001");
  ASSERT_EQ(w.status, 200) << w.body;
  const std::vector<Entry> entries = Unzip(ReplyStream(w));
  // demo-cert-*.pdf are missing; only the user's own stored file is added.
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"portfolio.json", "index.html", "files/900001_1.pdf"}));
  for (const Entry& e : entries) EXPECT_FALSE(Contains(e.content, kSecret)) << e.name;
  const std::string page = Content(entries, "index.html");
  size_t links_in_page = 0;
  // Counts every link on the page, so an attempt linked under a changed name is noticed too.
  // Starting again at at + 1 keeps the search from finding the same link forever.
  for (size_t at = page.find("<a "); at != std::string::npos; at = page.find("<a ", at + 1)) {
    ++links_in_page;
  }
  EXPECT_EQ(links_in_page, 1u) << page;
  EXPECT_TRUE(Contains(page, "<a href=\"files/900001_1.pdf\">900001_1.pdf</a>"));
  EXPECT_TRUE(Contains(page, "passwd (файл не найден)"));
}

// The inner ScopedTmpdir remembers the fixture's directory as the old value and puts it back when
// the body ends, before TearDown restores the outer one.
TEST_P(ArchiveTest, NeedsNoTemporaryDirectory) {
  // Written while it is read: a $TMPDIR that does not exist is never noticed.
  test_support::ScopedTmpdir missing(tmp_.path() + "/missing");
  Put("uploads/portfolio_docs/demo-cert-1.pdf", "%PDF-1.4 first");
  http::Response w = Call("GET", kArchive, "900001");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_FALSE(w.file);
  EXPECT_EQ(Content(Unzip(ReplyStream(w)), "files/demo-cert-1.pdf"), "%PDF-1.4 first");
}

// The archive's rights against the download's: for every kind of reader and both states of
// the portfolio, the archive holds exactly the files getDocument.php answers 200 for, and
// lists the others without a link.
TEST_P(ArchiveTest, HoldsExactlyTheFilesItsReaderMayDownload) {
  SeedCodes();
  // An administrator is added for this test alone; the tutor and the share code come from
  // SeedCodes.
  Change([](models::DataStore& d) {
    models::User& admin = d.Users.mut()["700001"];
    admin.VyID = "700001";
    admin.Admin = "1";
  });
  Put("uploads/portfolio_docs/900002_1700000001.pdf", "upload");
  Put("static/plan.pdf", "plan");
  AddDoc("900002", "900002_1700000001.pdf");
  AddDoc("900002", "/static/plan.pdf");
  // demo-cert-3.pdf, of the demo dataset, is missing.
  const std::vector<std::string> names = {"demo-cert-3.pdf", "900002_1700000001.pdf", "plan.pdf"};
  const std::vector<std::string> both = {"900002_1700000001.pdf", "plan.pdf"};

  struct Case {
    const char* reader;
    std::string key;  // share code sent, empty: none
    std::optional<std::string> token_of;
    std::vector<std::string> files;
    bool needs_publication = false;  // the view, and so the archive, is refused unpublished
  };
  // Seeing the portfolio and getting its files are separate rights: the tutor, and another student
  // once it is published, receive an archive with the data and the page but no files.
  const Case cases[] = {
      {"owner", "", "900002", both},
      {"other student", "", "900001", {}, true},
      {"tutor", "", "800001", {}},
      {"admin", "", "700001", both},
      {"anonymous with a share code", kCode, std::nullopt, both},
      {"other student with the owner's share code", kCode, "900001", both},
  };
  for (const bool published : {false, true}) {
    Change(
        [&](models::DataStore& d) { d.Users.mut()["900002"].IsPublished = published ? "1" : "0"; });
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.reader) + (published ? ", published" : ", unpublished"));
      // With a share code no pid is sent: the code itself names the owner.
      const std::string query = c.key.empty() ? "?pid=900002" : "?key=" + c.key;
      http::Response w = Call("GET", kArchive + query, c.token_of);
      if (c.needs_publication && !published) {
        EXPECT_EQ(w.status, 403) << w.body;
        continue;
      }
      ASSERT_EQ(w.status, 200) << w.body;
      std::vector<std::string> archived;
      const std::vector<Entry> entries = Unzip(ReplyStream(w));
      for (const std::string& name : Names(entries)) {
        // Drops the six characters of "files/", so "files/plan.pdf" becomes "plan.pdf", the name
        // the download takes.
        if (name.starts_with("files/")) archived.push_back(name.substr(6));
      }
      std::vector<std::string> downloadable;
      for (const std::string& name : names) {
        // The download carries the same token and share code as the archive request, so both judge
        // the same reader.
        const std::string download =
            "/export/getDocument.php?file=" + name + (c.key.empty() ? "" : "&key=" + c.key);
        if (Call("GET", download, c.token_of).status == 200) downloadable.push_back(name);
      }
      // The first check ties the archive to the download, the second ties both to the table:
      // without it, two lists wrong in the same way, say both empty, would pass.
      EXPECT_EQ(archived, downloadable);
      EXPECT_EQ(archived, c.files);
      const std::string page = Content(entries, "index.html");
      // Each document appears in exactly one of two ways, linked or marked as not found, so none
      // vanishes from the page silently.
      for (const std::string& name : names) {
        const bool held = std::find(archived.begin(), archived.end(), name) != archived.end();
        EXPECT_EQ(Contains(page, "href=\"files/" + name + "\""), held) << name;
        EXPECT_EQ(Contains(page, name + " (файл не найден)"), !held) << name;
      }
    }
  }
}

// The archive's name: the owner's id made safe for a header, and the local date.
TEST(ArchiveFileNameTest, IdAndLocalDate) {
  // POSIX zone names count westward, so "MSK-3" is three hours ahead of UTC: 1700000000 is
  // 22:13:20 on 14 November in UTC but 01:13:20 on the 15th there. The literal "\xD0\xAF" is split
  // from "1;" because the escape would otherwise take the digit in as well.
  const struct {
    const char* vy_id;
    const char* tz;
    std::time_t now;
    const char* want;
  } cases[] = {
      {"900001", "UTC0", 1700000000, "portfolio-900001-2023-11-14.zip"},
      {"900001", "MSK-3", 1700000000, "portfolio-900001-2023-11-15.zip"},
      {"ab-C_9", "UTC0", 951782400, "portfolio-ab-C_9-2000-02-29.zip"},
      {"a b/\"x", "UTC0", 951782400, "portfolio-a_b__x-2000-02-29.zip"},
      {"\xD0\xAF"
       "1;",
       "UTC0", 951782400, "portfolio-__1_-2000-02-29.zip"},  // two bytes, two "_"
      {"", "UTC0", 0, "portfolio--1970-01-01.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The zone holds for one case only and must be set before the name is made, as the date in it
    // is local.
    test_support::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(ArchiveFileName(c.vy_id, c.now), c.want);
  }
}

// The device cases show the rule: the part before the first dot counts, without regard to case or
// trailing spaces, and must match entirely. So "nUl.tar.gz" gets a "_" in front, while "COM10.pdf"
// and "x.con" stay. A colon or a bidirectional control becomes one "_" each, twelve controls
// giving twelve; the code points next to those ranges are kept.
TEST(SafeEntryNameTest, MendsNamesThatUnpackAsSomethingElse) {
  const struct {
    const char* label;
    std::string name;
    std::string entry;
  } cases[] = {
      {"stored upload", "900001_1700000000.pdf", "900001_1700000000.pdf"},
      {"plain name", "отчёт 1+1#?.pdf", "отчёт 1+1#?.pdf"},
      {"stream separator", "a:b.pdf", "a_b.pdf"},
      {"stream of a file", "x.pdf:Zone.Identifier", "x.pdf_Zone.Identifier"},
      {"device", "CON", "_CON"},
      {"device with an extension", "com1.pdf", "_com1.pdf"},
      {"device in mixed case with two extensions", "nUl.tar.gz", "_nUl.tar.gz"},
      {"device before spaces", "aux  .txt", "_aux  .txt"},
      {"device with a superscript digit", "LPT\u00b9.txt", "_LPT\u00b9.txt"},
      {"console device", "conin$.pdf", "_conin$.pdf"},
      {"longer stem", "console.pdf", "console.pdf"},
      {"COM without a digit", "COM.pdf", "COM.pdf"},
      {"COM with two digits", "COM10.pdf", "COM10.pdf"},
      {"device later in the name", "x.con", "x.con"},
      {"right-to-left override", "cod\u202Efdp.exe", "cod_fdp.exe"},
      {"every bidirectional control",
       "\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069.pdf",
       "____________.pdf"},
      {"neighbours of the controls", "\u200D\u2065\u206A.pdf", "\u200D\u2065\u206A.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SafeEntryName(c.name), c.entry);
  }
}

// Mending can make two names equal: "a:b.pdf" becomes "a_b.pdf", which the next document's file
// already bears. The earlier document keeps the name and the later one gets "-2", so names have to
// be made unique after they are mended.
TEST_P(ArchiveTest, EntryNamesAreSafeToUnpack) {
  Put("static/a:b.pdf", "colon");
  Put("static/a_b.pdf", "underscore");
  Put("static/CON.pdf", "device");
  Put("static/cod\u202Efdp.exe", "bidi");
  for (const char* link : {"a:b.pdf", "a_b.pdf", "CON.pdf", "cod\u202Efdp.exe"}) {
    AddDoc("900001", link);
  }
  const std::vector<Entry> entries = Unzip(ReplyStream(Call("GET", kArchive, "900001")));
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"portfolio.json", "index.html", "files/a_b.pdf",
                                      "files/a_b-2.pdf", "files/_CON.pdf", "files/cod_fdp.exe"}));
  EXPECT_EQ(Content(entries, "files/a_b.pdf"), "colon");
  EXPECT_EQ(Content(entries, "files/a_b-2.pdf"), "underscore");
  const std::string page = Content(entries, "index.html");
  // Links and their texts follow the mended names; the stored ones would point at entries the
  // archive does not have.
  for (const char* link :
       {"<a href=\"files/a_b.pdf\">a_b.pdf</a>", "<a href=\"files/a_b-2.pdf\">a_b-2.pdf</a>",
        "<a href=\"files/_CON.pdf\">_CON.pdf</a>",
        "<a href=\"files/cod_fdp.exe\">cod_fdp.exe</a>"}) {
    EXPECT_TRUE(Contains(page, link)) << link << "\n" << page;
  }
  EXPECT_FALSE(Contains(page, "\u202E"));
}

// Rights are settled before a slot is asked for: with every slot taken, an unknown key still gets
// 404 and not 503. The test needs a limit of at least two, as it gives back two slots.
TEST_P(ArchiveTest, OnlyAFewAreMadeAtOnce) {
  std::vector<http::Response> held;
  // The replies are kept in the vector because a slot lasts as long as the reply's stream;
  // dropping each at once would leave the limit unreached.
  for (int i = 0; i < kArchivesAtOnce; ++i) {
    held.push_back(Call("GET", kArchive, "900001"));
    ASSERT_EQ(held.back().status, 200);
  }
  http::Response busy = Call("GET", kArchive, "900001");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Retry-After"), "10");
  EXPECT_EQ(busy.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(Contains(busy.body, "{\"error\":")) << busy.body;
  EXPECT_FALSE(busy.stream);
  // A refusal takes no slot; the view stays open meanwhile.
  EXPECT_EQ(Call("GET", kArchive + std::string("?key=nope")).status, 404);
  EXPECT_EQ(Call("GET", kPortfolio, "900001").status, 200);

  // A slot comes back when its archive goes: read to the end, or dropped halfway.
  char piece[100];
  ASSERT_TRUE(held[0].stream->Read(piece, sizeof piece));
  // Overwriting the reply destroys its stream after at most 100 bytes, as when a client goes away
  // early.
  held[0] = http::Response();
  ReplyStream(held[1]);
  held[1].stream.reset();
  for (int i = 0; i < 2; ++i) {
    held.push_back(Call("GET", kArchive, "900001"));
    EXPECT_EQ(held.back().status, 200);
  }
  // Two slots were freed and two taken again, so the next refusal shows that exactly two came
  // back.
  EXPECT_EQ(Call("GET", kArchive, "900001").status, 503);
}

// The status 200 has gone out before the file is read to its end, so breaking off the body is the
// only way left to tell the client that the archive is not whole.
TEST_P(ArchiveTest, ProofThatShrinksWhileSentCutsTheArchiveOff) {
  const std::string path = Put("uploads/portfolio_docs/900001_1.pdf", std::string(1 << 20, 'x'));
  AddDoc("900001", "900001_1.pdf");
  http::Response w = Call("GET", kArchive, "900001");
  ASSERT_EQ(w.status, 200);
  std::string piece(4096, '\0');
  size_t read = 0;
  // Stops after at least 200 KiB, well inside the 1 MiB file. This relies on the file going in at
  // about its full size: packed tightly, a run of one letter would end the archive sooner and fail
  // the assertion.
  while (read < (200u << 10)) {
    models::Result<size_t> n = w.stream->Read(piece.data(), piece.size());
    ASSERT_TRUE(n && *n > 0);
    read += *n;
  }
  // Leaves 10 bytes of a file whose reading is under way, so the rest can no longer be delivered.
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  models::Result<size_t> n;
  // Pieces read before the cut may still arrive, so reading goes on until an error or the end. The
  // end would leave n holding 0, which the assertion below takes as failure.
  do {
    n = w.stream->Read(piece.data(), piece.size());
  } while (n && *n > 0);
  ASSERT_FALSE(n) << "the archive ended as if whole";
  // The error names the file, so that the log tells which document broke the archive.
  EXPECT_TRUE(Contains(n.error().message, path)) << n.error().message;
  // Once broken it stays broken.
  EXPECT_FALSE(w.stream->Read(piece.data(), piece.size()));
}

}  // namespace
}  // namespace meritbook::httpapi
