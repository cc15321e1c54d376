// api_fixture.h: the fixture of the handler tests: an API over a fresh temporary directory,
// served requests without a socket, once on each store: the data file, and a fresh database
// on the test PostgreSQL server (test_postgres.h).
//
//   class DocumentsApiTest : public meritbook::test_support::APITest {};
//   MERITBOOK_ON_EVERY_STORE(DocumentsApiTest);
//   TEST_P(DocumentsApiTest, AddNeedsACaller) {
//     EXPECT_EQ(Call("POST", "/export/set-doc.php", std::nullopt, "act=add").status, 401);
//   }
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "http/message.h"
#include "httpapi/api.h"
#include "models/codec.h"
#include "models/records.h"
#include "storage/postgres.h"
#include "storage/store.h"
#include "support/testutil.h"
#include "test_postgres.h"

namespace meritbook::test_support {

inline constexpr char kFormType[] = "application/x-www-form-urlencoded";

// ReplyFile reads the file that a reply streams.
inline std::string ReplyFile(const http::Response& w) {
  if (!w.file) {
    ADD_FAILURE() << "the reply carries no file";
    return "";
  }
  std::string out(w.file->size, '\0');
  EXPECT_EQ(::pread(w.file->fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// ReplyStream reads the body a reply makes while it is sent, to its end; what came before a
// failure, after a failed expectation, when the body breaks off.
inline std::string ReplyStream(const http::Response& w) {
  if (!w.stream) {
    ADD_FAILURE() << "the reply carries no body source";
    return "";
  }
  std::string out;
  std::string piece(64 << 10, '\0');
  for (;;) {
    models::Result<size_t> n = w.stream->Read(piece.data(), piece.size());
    if (!n) {
      ADD_FAILURE() << "the body broke off: " << n.error().message;
      return out;
    }
    if (*n == 0) return out;
    out.append(piece, 0, *n);
  }
}

// ScopedTmpdir points $TMPDIR elsewhere while it lives: where replies build their files.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

// Backend: the store a test runs on.
enum class Backend { kFile, kPostgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kFile ? "file" : "postgres";
}
inline void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::kFile ? "file" : "postgres");
}

// MERITBOOK_ON_EVERY_STORE runs the TEST_Ps of `fixture` on each store.
#define MERITBOOK_ON_EVERY_STORE(fixture)                                                    \
  INSTANTIATE_TEST_SUITE_P(Store, fixture,                                                   \
                           ::testing::Values(::meritbook::test_support::Backend::kFile,      \
                                             ::meritbook::test_support::Backend::kPostgres), \
                           ::meritbook::test_support::BackendName)

// MERITBOOK_ON_FILE_STORE runs them on the file store alone: tests of data.json itself.
#define MERITBOOK_ON_FILE_STORE(fixture)                                                 \
  INSTANTIATE_TEST_SUITE_P(Store, fixture,                                               \
                           ::testing::Values(::meritbook::test_support::Backend::kFile), \
                           ::meritbook::test_support::BackendName)

// APITest: an API over a fresh temporary directory (data, uploads and static below it),
// signing with the key of the recorded test tokens, with the demo password "pw", on the
// store of the test's parameter. The API writes nothing to a data file until a request needs
// it; a database gets the demo dataset as the API starts.
class APITest : public ::testing::TestWithParam<Backend> {
 protected:
  static constexpr char kSecret[] = "0123456789012345678901234567";

  // OnFileStore: the test runs on data.json (tests about the file itself skip the other
  // store with it).
  bool OnFileStore() const { return GetParam() == Backend::kFile; }

  void SetUp() override {
    if (GetParam() == Backend::kPostgres) {
      db_ = std::make_unique<TestDatabase>();
      cfg_.storage.backend = "postgres";
      cfg_.storage.postgres.url = db_->url();
    }
    cfg_.storage.data_dir = dir_ / "data";
    cfg_.uploads.base_dir = dir_ / "uploads";
    cfg_.static_dir = dir_ / "static";
    cfg_.token_secret = kSecret;
    cfg_.demo_password = "pw";
    Configure(cfg_);
    Restart();
  }

  // Configure lets a fixture change the configuration before the API is made.
  virtual void Configure(config::Config&) {}

  // Restart makes the API anew from cfg_. The API fixes its directories when it is made but
  // holds cfg_ by reference, so a test changes a limit or a text in cfg_ without a restart.
  void Restart() { api_ = std::make_unique<httpapi::API>(cfg_); }

  // Token: a signed token of `vy_id`. The login name in it is not read by the handlers.
  std::string Token(const std::string& vy_id) const {
    return api_->signer().IssueToken(vy_id, "student");
  }

  // NewRequest: a request without a body, carrying a token of `caller` when given.
  http::Request NewRequest(const std::string& method, const std::string& target,
                           const std::optional<std::string>& caller = std::nullopt) const {
    http::Request r = http::Request::Make(method, target);
    if (caller) r.headers.Add("Authorization", "Bearer " + Token(*caller));
    return r;
  }

  // Serve runs `r` through the API. A shared rendering (the rating list) is copied into the
  // body, so every reply is read alike.
  http::Response Serve(http::Request& r) {
    http::Response w;
    api_->ServeHttp(w, r);
    if (w.shared_body) w.body = *w.shared_body;
    return w;
  }

  // Call serves `method target`, signed in as `caller` when given, with `body` of type
  // `content_type`. The type goes with a body, or with a POST even when it has none (as a
  // browser sends an empty form); an empty type is left out.
  http::Response Call(const std::string& method, const std::string& target,
                      const std::optional<std::string>& caller = std::nullopt,
                      const std::string& body = "", const std::string& content_type = kFormType) {
    http::Request r = NewRequest(method, target, caller);
    if (!content_type.empty() && (!body.empty() || method == "POST")) {
      r.headers.Add("Content-Type", content_type);
    }
    r.body = body;
    return Serve(r);
  }

  // Fetch: a GET when `body` is empty, else a POST of the URL-encoded `body`, as the pages'
  // scripts call the endpoints.
  http::Response Fetch(const std::string& target, const std::string& body = "",
                       const std::optional<std::string>& caller = std::nullopt) {
    return Call(body.empty() ? "GET" : "POST", target, caller, body);
  }

  // FreshStore: a store of its own on what the API stores, to see what reached the disk or
  // the database.
  std::unique_ptr<storage::Store> FreshStore() const {
    if (OnFileStore()) return std::make_unique<storage::Store>(cfg_.storage.data_dir);
    return std::make_unique<storage::Store>(
        cfg_.storage.data_dir, storage::OpenPostgres({.url = cfg_.storage.postgres.url}));
  }

  // Stored: what the store holds, in the exact form of data.json: the file itself, or the
  // database's dataset rendered so.
  std::string Stored() const {
    if (OnFileStore()) return ReadFile(cfg_.storage.data_dir + "/data.json");
    auto loaded = storage::OpenPostgres({.url = cfg_.storage.postgres.url})->LoadAll();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    return loaded ? models::RenderDataFile(loaded->data) : "";
  }

  // Snap loads the dataset the handlers see; an empty one, after a failed expectation, when
  // the store cannot load it.
  storage::Snapshot Snap() {
    auto s = api_->store().Load();
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? *s : std::make_shared<const models::DataStore>();
  }

  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;  // on PostgreSQL
  config::Config cfg_;
  std::unique_ptr<httpapi::API> api_;
};

}  // namespace meritbook::test_support
