// The upload endpoints: "/uploads/uploadAvatar.php" and "/uploads/uploadSDp.php".
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpapi/api_fixture.h"

namespace meritbook::httpapi {
namespace {

namespace fs = std::filesystem;
using meritbook::test_support::ReadFile;
using meritbook::test_support::WriteFile;

constexpr char kAvatar[] = "/uploads/uploadAvatar.php";
constexpr char kDocs[] = "/uploads/uploadSDp.php";
constexpr char kBoundary[] = "XyZbOuNdArY42";

struct Part {
  std::string field;
  std::optional<std::string> filename;  // absent: a text field
  std::string content;
};

std::string Multipart(const std::vector<Part>& parts) {
  std::string b;
  for (const Part& p : parts) {
    b += std::string("--") + kBoundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + p.field + "\"";
    if (p.filename) b += "; filename=\"" + *p.filename + "\"";
    b += "\r\n";
    if (p.filename) b += "Content-Type: application/octet-stream\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  b += std::string("--") + kBoundary + "--\r\n";
  return b;
}

class UploadTest : public test_support::APITest {
 protected:
  http::Request MultipartRequest(const std::string& path, const std::optional<std::string>& vy_id) {
    http::Request r = NewRequest("POST", path, vy_id);
    r.headers.Add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    return r;
  }

  http::Response Upload(const std::string& path, const std::vector<Part>& parts,
                        const std::optional<std::string>& vy_id = "900001") {
    http::Request r = MultipartRequest(path, vy_id);
    r.body = Multipart(parts);
    return Serve(r);
  }

  // Files lists the names in the directory `rel` below the temp dir.
  std::vector<std::string> Files(const std::string& rel) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / rel, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // StoredName: the name in a 200 reply, or "".
  static std::string StoredName(const http::Response& w) {
    constexpr std::string_view kStart = "{\"filename\":\"";
    if (!w.body.starts_with(kStart)) return "";
    return w.body.substr(kStart.size(), w.body.find('"', kStart.size()) - kStart.size());
  }

  // Stored: the name in a 200 reply, checked against the expected form
  // "<prefix>_<seconds>.<ext>", with "_<n>" before the dot when an upload of the same
  // second took the name; or "".
  static std::string Stored(const http::Response& w, const std::string& prefix,
                            const std::string& ext, std::time_t before) {
    const std::time_t after = std::time(nullptr);
    const std::string name = StoredName(w);
    for (std::time_t t = before; t <= after; ++t) {
      const std::string stem = prefix + "_" + std::to_string(t);
      if (w.body != "{\"filename\":\"" + name + "\",\"url\":\"" + name + "\"}\n") break;
      if (name == stem + "." + ext) return name;
      if (!name.starts_with(stem + "_") || !name.ends_with("." + ext)) continue;
      const std::string n =
          name.substr(stem.size() + 1, name.size() - stem.size() - ext.size() - 2);
      if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) return name;
    }
    ADD_FAILURE() << "unexpected reply " << w.status << " " << w.body;
    return "";
  }
};

MERITBOOK_ON_EVERY_STORE(UploadTest);

TEST_P(UploadTest, WithoutTokenIs401) {
  http::Response w = Upload(kAvatar, {{"file", "a.png", "x"}}, std::nullopt);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "{\"error\":\"Unauthorized\"}\n");
}

// A stored file is an event of its uploader's; a refused one is none.
TEST_P(UploadTest, StoredUploadIsAnEventOfItsUploader) {
  ASSERT_EQ(Upload(kDocs, {{"file", "a.exe", "x"}}).status, 400);
  http::Response w = Upload(kAvatar, {{"file", "me.png", "x"}});
  ASSERT_EQ(w.status, 200) << w.body;
  models::Result<storage::EventPage> page = api_->store().Events({}, 0, 10);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  ASSERT_EQ(page->total, 1);
  const models::Event& e = page->events[0];
  EXPECT_EQ(e.Action, "upload");
  EXPECT_EQ(e.ObjectKind, "file");
  EXPECT_EQ(e.ObjectID, "avatars/" + StoredName(w));
  EXPECT_EQ(e.OwnerID, "900001");
  EXPECT_EQ(e.ActorID, "900001");
}

TEST_P(UploadTest, ExtensionRules) {
  struct Case {
    std::string filename;
    std::string ext;  // "" when refused
  };
  const Case cases[] = {
      {"photo.JPG", "jpg"},
      {"x.jpeg", "jpeg"},
      {"a.Png", "png"},
      {"b.gif", "gif"},
      {"c.pdf", "pdf"},
      {".pdf", "pdf"},
      {"dir.png/scan.pdf", "pdf"},
      {"archive.tar.gz", ""},
      {"noextension", ""},
      {"trailing.", ""},
      {"dir.pdf/noext", ""},
      {"evil.pdf.exe", ""},
      {"x.pdf ", ""},
  };
  for (const Case& c : cases) {
    const std::time_t before = std::time(nullptr);
    http::Response w = Upload(kDocs, {{"file", c.filename, "content of " + c.filename}});
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    if (c.ext.empty()) {
      EXPECT_EQ(w.status, 400) << c.filename;
      EXPECT_EQ(w.body, "{\"error\":\"Invalid file type\"}\n") << c.filename;
      continue;
    }
    EXPECT_EQ(w.status, 200) << c.filename;
    const std::string name = Stored(w, "900001", c.ext, before);
    EXPECT_EQ(ReadFile(dir_ / ("uploads/portfolio_docs/" + name)), "content of " + c.filename)
        << c.filename;
  }
}

TEST_P(UploadTest, SubdirectoryFollowsThePathNotTheKind) {
  std::time_t before = std::time(nullptr);
  http::Response w = Upload(kAvatar, {{"file", "cv.pdf", "pdf"}});
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(fs::exists(dir_ / ("uploads/avatars/" + Stored(w, "900001", "pdf", before))));

  before = std::time(nullptr);
  w = Upload(kDocs, {{"file", "face.png", "png"}});
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(fs::exists(dir_ / ("uploads/portfolio_docs/" + Stored(w, "900001", "png", before))));
}

TEST_P(UploadTest, FileFieldBeforeFiles) {
  struct Case {
    const char* label;
    std::vector<Part> parts;
    std::string content;  // "" when refused with "No file"
  };
  const Case cases[] = {
      {"files alone", {{"files", "a.pdf", "from files"}}, "from files"},
      {"both, files first", {{"files", "a.pdf", "F"}, {"file", "b.pdf", "from file"}}, "from file"},
      {"file as a text field", {{"file", std::nullopt, "t"}, {"files", "a.pdf", "FS"}}, "FS"},
      {"first of two files", {{"file", "a.pdf", "one"}, {"file", "b.pdf", "two"}}, "one"},
      {"other field only", {{"upload", "a.pdf", "x"}}, ""},
      {"text fields only", {{"file", std::nullopt, "x"}, {"act", std::nullopt, "y"}}, ""},
  };
  for (const Case& c : cases) {
    const std::time_t before = std::time(nullptr);
    http::Response w = Upload(kDocs, c.parts);
    if (c.content.empty()) {
      EXPECT_EQ(w.status, 400) << c.label;
      EXPECT_EQ(w.body, "{\"error\":\"No file\"}\n") << c.label;
      continue;
    }
    ASSERT_EQ(w.status, 200) << c.label;
    const std::string name = Stored(w, "900001", "pdf", before);
    EXPECT_EQ(ReadFile(dir_ / ("uploads/portfolio_docs/" + name)), c.content) << c.label;
  }
}

TEST_P(UploadTest, BodiesThatAreNotMultipartGiveNoFile) {
  struct Case {
    const char* label;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"url-encoded", "application/x-www-form-urlencoded", "file=a.pdf&files=b.pdf"},
      {"json", "application/json", "{\"file\":\"a.pdf\"}"},
      {"no boundary", "multipart/form-data", Multipart({{"file", "a.pdf", "x"}})},
      {"truncated", std::string("multipart/form-data; boundary=") + kBoundary,
       std::string("--") + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; "
           "filename=\"a.pdf\"\r\n\r\nabc"},
      {"empty", std::string("multipart/form-data; boundary=") + kBoundary, ""},
  };
  for (const Case& c : cases) {
    http::Request r = NewRequest("POST", kDocs, "900001");
    r.headers.Add("Content-Type", c.content_type);
    r.body = c.body;
    http::Response w = Serve(r);
    EXPECT_EQ(w.status, 400) << c.label;
    EXPECT_EQ(w.body, "{\"error\":\"No file\"}\n") << c.label;
  }
  EXPECT_FALSE(fs::exists(dir_ / "uploads/portfolio_docs")) << "nothing may be created";
}

TEST_P(UploadTest, MissingBaseDirectoryIsCreated) {
  cfg_.uploads.base_dir = dir_ / "deep/er/uploads";
  Restart();
  const std::time_t before = std::time(nullptr);
  http::Response w = Upload(kAvatar, {{"file", "me.gif", "GIF89a"}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(ReadFile(dir_ / ("deep/er/uploads/avatars/" + Stored(w, "900001", "gif", before))),
            "GIF89a");
}

TEST_P(UploadTest, UncreatableTargetIs500WithoutItsPlace) {
  // A regular file where the base directory should be: nobody, root included, can create
  // anything below it. The reply says what failed, never where on the disk.
  WriteFile(dir_ / "uploads", "in the way");
  http::Response w = Upload(kAvatar, {{"file", "me.png", "x"}});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"Save failed\"}\n");
}

TEST_P(UploadTest, FailedCopyIs500) {
  // A file size limit makes the copy fail after the file is created.
  Snap();  // the data file, if any, is written before the limit
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  tight.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  http::Response w = Upload(kAvatar, {{"file", "me.png", "some content"}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"Save failed\"}\n");
  // What the failed copy wrote is removed, not left to be served as if whole.
  EXPECT_TRUE(Files("uploads/avatars").empty());
}

TEST_P(UploadTest, SizeAndQuotaCaps) {
  cfg_.uploads.max_file_size = 10;
  cfg_.uploads.user_quota = 25;
  const struct {
    const char* label;
    std::string content;
    int status;
    const char* body;  // "" for a stored file
  } kCases[] = {
      {"over the size cap", std::string(11, 'x'), 413,
       "{\"error\":\"File too large: at most 10 bytes\"}\n"},
      {"at the size cap", std::string(10, 'x'), 200, ""},
      {"within the quota", std::string(10, 'y'), 200, ""},
      {"over the quota", std::string(6, 'z'), 413,
       "{\"error\":\"Upload quota exceeded: at most 25 bytes per user\"}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const size_t before = Files("uploads/portfolio_docs").size();
    http::Response w = Upload(kDocs, {{"file", "a.pdf", c.content}});
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status == 200) {
      EXPECT_EQ(Files("uploads/portfolio_docs").size(), before + 1);
    } else {
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(Files("uploads/portfolio_docs").size(), before);  // nothing kept
    }
  }
  // Another user's quota is their own.
  EXPECT_EQ(Upload(kDocs, {{"file", "a.pdf", "0123456789"}}, "900002").status, 200);
}

// The quota counts what the caller's names hold in both upload directories as they are now,
// whichever upload or instance put it there: files planted under known names stand for
// earlier uploads.
TEST_P(UploadTest, QuotaCountsTheCallersFilesInBothDirectories) {
  cfg_.uploads.user_quota = 25;
  struct Planted {
    const char* path;  // below uploads/
    size_t bytes;
    bool link = false;  // a symbolic link to a file of that size elsewhere
  };
  const struct {
    const char* label;
    std::vector<Planted> planted;
    const char* endpoint;
    size_t bytes;
    int status;
  } cases[] = {
      {"nothing stored, up to the quota", {}, kDocs, 25, 200},
      {"documents", {{"portfolio_docs/900001_1000.pdf", 20}}, kDocs, 6, 413},
      {"documents, up to the quota", {{"portfolio_docs/900001_1000.pdf", 20}}, kDocs, 5, 200},
      {"avatars toward a document", {{"avatars/900001_1000.png", 20}}, kDocs, 6, 413},
      {"documents toward an avatar", {{"portfolio_docs/900001_1000.pdf", 20}}, kAvatar, 6, 413},
      {"both directories together",
       {{"avatars/900001_1000.png", 10}, {"portfolio_docs/900001_1000.pdf", 10}},
       kAvatar,
       6,
       413},
      {"files taken under a second name",
       {{"portfolio_docs/900001_1000.pdf", 10}, {"portfolio_docs/900001_1000_2.pdf", 10}},
       kDocs,
       6,
       413},
      {"other users' files, a longer id among them",
       {{"portfolio_docs/900002_1000.pdf", 20}, {"avatars/9000011_1000.png", 20}},
       kDocs,
       25,
       200},
      {"links under the caller's names",
       {{"portfolio_docs/900001_1000.pdf", 20, true}},
       kDocs,
       25,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "uploads");
    fs::create_directories(dir_ / "uploads/avatars");
    fs::create_directories(dir_ / "uploads/portfolio_docs");
    for (const Planted& p : c.planted) {
      const std::string path = dir_ / (std::string("uploads/") + p.path);
      if (p.link) {
        WriteFile(dir_ / "elsewhere", std::string(p.bytes, 'e'));
        fs::create_symlink(dir_ / "elsewhere", path);
      } else {
        WriteFile(path, std::string(p.bytes, 'p'));
      }
    }
    const std::string sub =
        c.endpoint == std::string_view(kDocs) ? "uploads/portfolio_docs" : "uploads/avatars";
    const size_t before = Files(sub).size();
    const char* filename = c.endpoint == std::string_view(kDocs) ? "a.pdf" : "a.png";
    http::Response w = Upload(c.endpoint, {{"file", filename, std::string(c.bytes, 'u')}});
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status == 413) {
      EXPECT_EQ(w.body, "{\"error\":\"Upload quota exceeded: at most 25 bytes per user\"}\n");
    }
    EXPECT_EQ(Files(sub).size(), before + (c.status == 200 ? 1 : 0));
  }
}

// What an upload stored counts as it is on disk later: a file replaced by a smaller one, or
// removed, leaves room, as it would when another instance changed it.
TEST_P(UploadTest, QuotaFollowsReplacedAndRemovedFiles) {
  cfg_.uploads.user_quota = 25;
  http::Response first = Upload(kDocs, {{"file", "a.pdf", std::string(20, 'a')}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string stored = dir_ / ("uploads/portfolio_docs/" + StoredName(first));
  EXPECT_EQ(Upload(kAvatar, {{"file", "a.png", std::string(6, 'b')}}).status, 413);

  WriteFile(stored, std::string(5, 'r'));  // replaced by a smaller file
  http::Response second = Upload(kAvatar, {{"file", "a.png", std::string(20, 'c')}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Upload(kDocs, {{"file", "b.pdf", std::string(1, 'd')}}).status, 413);

  fs::remove(stored);
  EXPECT_EQ(Upload(kDocs, {{"file", "c.pdf", std::string(5, 'e')}}).status, 200);
  EXPECT_EQ(Upload(kDocs, {{"file", "d.pdf", std::string(1, 'f')}}).status, 413);
}

// A name already taken (an upload of the same second, or anything else under it) is never
// replaced, since a document may link to it: the upload gets a name of its own, with the same
// "<user id>_" prefix, so its owner is the same.
TEST_P(UploadTest, ATakenNameGetsAUniqueOne) {
  fs::create_directories(dir_ / "uploads/avatars");
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t <= now + 3; ++t) {
    const std::string stem = dir_ / ("uploads/avatars/900001_" + std::to_string(t));
    WriteFile(stem + ".png", "older");
    fs::create_symlink(dir_ / "nowhere", stem + "_2.png");  // a link counts as taken too
  }
  std::vector<std::string> names;
  for (const char* content : {"new", "newer"}) {
    http::Response w = Upload(kAvatar, {{"file", "me.png", content}});
    ASSERT_EQ(w.status, 200) << w.body;
    const std::string name = StoredName(w);
    EXPECT_TRUE(name.starts_with("900001_")) << name;
    EXPECT_TRUE(name.ends_with("_3.png") || name.ends_with("_4.png")) << name;
    EXPECT_EQ(ReadFile(dir_ / ("uploads/avatars/" + name)), content) << name;
    names.push_back(name);
  }
  EXPECT_NE(names[0], names[1]);
  for (std::time_t t = now; t <= now + 3; ++t) {
    EXPECT_EQ(ReadFile(dir_ / ("uploads/avatars/900001_" + std::to_string(t) + ".png")), "older");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}

// Uploads of one user in parallel cannot pass the quota together: the check and the claim
// are one step, and a claim ends with its upload, failed or not.
TEST_P(UploadTest, ParallelUploadsKeepToTheQuota) {
  constexpr uint64_t kMiB = 1 << 20;
  cfg_.uploads.user_quota = 10 * kMiB;
  constexpr int kUploads = 10;
  std::vector<http::Request> requests;
  for (int i = 0; i < kUploads; ++i) {
    requests.push_back(MultipartRequest(i % 2 == 0 ? kDocs : kAvatar, "900001"));
    requests.back().body = Multipart({{"file", "big.pdf", std::string(8 * kMiB, 'a' + i)}});
  }
  std::vector<http::Response> replies(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] { replies[i] = Serve(requests[i]); });
  }
  for (std::thread& t : threads) t.join();
  int stored = 0;
  for (const http::Response& w : replies) {
    if (w.status == 200) {
      ++stored;
    } else {
      EXPECT_EQ(w.status, 413) << w.body;
    }
  }
  EXPECT_EQ(stored, 1);
  uint64_t bytes = 0;
  for (const char* sub : {"uploads/portfolio_docs", "uploads/avatars"}) {
    for (const std::string& name : Files(sub))
      bytes += fs::file_size(dir_ / (std::string(sub) + "/" + name));
  }
  EXPECT_EQ(bytes, 8 * kMiB);
  // The claims ended with their uploads: what is left of the quota is free again.
  http::Response more =
      Upload(kDocs, {{"file", "small.pdf", std::string(2 * kMiB, 'z')}}, "900001");
  EXPECT_EQ(more.status, 200) << more.body;
  EXPECT_EQ(Upload(kDocs, {{"file", "one.pdf", "x"}}, "900001").status, 413);
}

TEST_P(UploadTest, CreatedWithMode0666BeforeUmask) {
  const mode_t old = ::umask(0);
  const std::time_t before = std::time(nullptr);
  http::Response w = Upload(kAvatar, {{"file", "me.png", "x"}});
  ::umask(old);
  ASSERT_EQ(w.status, 200);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / ("uploads/avatars/" + Stored(w, "900001", "png", before))).c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_P(UploadTest, ClientPathsNeverChooseTheTarget) {
  const std::time_t before = std::time(nullptr);
  http::Response w = Upload(kDocs, {{"file", "../../../escape.pdf", "x"}});
  ASSERT_EQ(w.status, 200);
  const std::string name = Stored(w, "900001", "pdf", before);
  EXPECT_TRUE(fs::exists(dir_ / ("uploads/portfolio_docs/" + name)));
  EXPECT_FALSE(fs::exists(dir_ / "escape.pdf"));
}

TEST_P(UploadTest, OddCallerIdsStayInsideTheDirectory) {
  // A caller id comes from a token or a stored session and may hold any text.
  struct Case {
    std::string vy_id;
    std::string prefix;
  };
  const Case cases[] = {
      {"../../evil", "..%2F..%2Fevil"}, {"/abs", "%2Fabs"}, {"9_5", "9%5F5"},
      {"a\r\nb", "a%0D%0Ab"},           {"-5", "-5"},
  };
  for (const Case& c : cases) {
    const std::time_t before = std::time(nullptr);
    http::Response w = Upload(kDocs, {{"file", "x.pdf", c.vy_id}}, c.vy_id);
    ASSERT_EQ(w.status, 200) << c.prefix;
    const std::string name = Stored(w, c.prefix, "pdf", before);
    EXPECT_EQ(ReadFile(dir_ / ("uploads/portfolio_docs/" + name)), c.vy_id) << c.prefix;
  }
  // Nothing landed anywhere but the one directory.
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (e.is_regular_file() &&
        e.path().parent_path() != fs::path(dir_ / "uploads/portfolio_docs") &&
        e.path().filename() != "data.json" && e.path().filename() != "events.jsonl") {
      ADD_FAILURE() << "stray file " << e.path();
    }
    ++n;
  }
  EXPECT_GT(n, 0u);
}

TEST_P(UploadTest, SpilledBodyFile) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  const std::string spill = dir_ / "spilled-body";
  WriteFile(spill, Multipart({{"act", std::nullopt, "ignored"}, {"file", "big.PDF", content}}));

  http::Request r = MultipartRequest(kDocs, "900001");
  r.body_file = spill;
  const std::time_t before = std::time(nullptr);
  http::Response w = Serve(r);
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string name = Stored(w, "900001", "pdf", before);
  EXPECT_EQ(ReadFile(dir_ / ("uploads/portfolio_docs/" + name)), content);
}

}  // namespace
}  // namespace meritbook::httpapi
