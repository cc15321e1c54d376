// The status endpoints: index, health and storage setup.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "httpapi/api_fixture.h"
#include "models/codec.h"
#include "models/records.h"
#include "portfolio/seed.h"
#include "storage/postgres.h"

namespace meritbook::httpapi {
namespace {

using meritbook::test_support::WriteFile;

constexpr char kKey[] = "s3cret-key";
constexpr char kForbidden[] = "Forbidden\n\n";

class StatusTest : public test_support::APITest {
 protected:
  void Configure(config::Config& cfg) override { cfg.healthcheck_key = kKey; }

  std::string Dir() const { return dir_ / "data"; }

  // The diagnosis of a healthy data directory, with or without a data file.
  std::string HealthyDiag(bool file_exists) const {
    return "{\"dir\":\"" + Dir() + "\",\"file\":\"" + Dir() +
           "/data.json\",\"dir_writable\":true,\"write_test_ok\":true,\"file_exists\":" +
           (file_exists ? "true" : "false") +
           ",\"file_writable\":true,\"config_storage_dir\":null,\"ok\":true}";
  }
};

void ExpectForbidden(const http::Response& w, const std::string& label) {
  EXPECT_EQ(w.status, 403) << label;
  EXPECT_EQ(w.body, kForbidden) << label;
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << label;
}

// The storage report is the data directory's; the database's follows below.
MERITBOOK_ON_FILE_STORE(StatusTest);

TEST_P(StatusTest, KeyCheck) {
  const std::string key(kKey);
  struct Case {
    const char* label;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"no key", "", ""},
      {"empty key", "?key=", ""},
      {"wrong key of the same length", "?key=s3cret-kez", ""},
      {"prefix of the key", "?key=s3cret", ""},
      {"key with more after it", "?key=" + key + "x", ""},
      {"other letter case", "?key=S3CRET-KEY", ""},
      {"key only in the form body", "", "key=" + key},
      {"key under another name", "?Key=" + key, ""},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/health", "/health.php", "/setup-storage.php"}) {
      ExpectForbidden(Fetch(path + c.target, c.body), std::string(c.label) + " " + path);
    }
  }
  // Nothing was diagnosed or installed.
  EXPECT_FALSE(std::filesystem::exists(Dir()));
}

TEST_P(StatusTest, NoConfiguredKeyRefusesEverything) {
  cfg_.healthcheck_key = "";
  for (const char* target : {"/health", "/health?key=", "/setup-storage.php?key="}) {
    ExpectForbidden(Fetch(target), target);
  }
}

TEST_P(StatusTest, IndexReportsStatusToAnybody) {
  // Without an organization section both texts are empty.
  const std::string want =
      "{\"organization\":\"\",\"product\":\"\",\"service\":\"meritbook-demo\",\"status\":\"ok\"}"
      "\n";
  for (const char* target : {"/", "/index.php"}) {
    http::Response w = Fetch(target);
    EXPECT_EQ(w.status, 200) << target;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8") << target;
    EXPECT_EQ(w.body, want) << target;
  }
  EXPECT_TRUE(std::filesystem::is_directory(Dir()));  // the diagnosis creates it
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/.zyd-write-test"));

  cfg_.organization.name = "Университет";
  cfg_.organization.product_title = "Портфолио <demo>";
  Restart();
  EXPECT_EQ(Fetch("/").body,
            "{\"organization\":\"Университет\",\"product\":\"Портфолио <demo>\","
            "\"service\":\"meritbook-demo\",\"status\":\"ok\"}\n");
}

TEST_P(StatusTest, HealthyStorage) {
  http::Response w = Fetch(std::string("/health?key=") + kKey);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"organization\":\"\",\"product\":\"\",\"service\":\"meritbook-demo\","
            "\"setup_hint\":null,\"status\":\"ok\",\"storage\":" +
                HealthyDiag(false) + "}\n");
}

// A balancer's probe and the health check tell an instance that is not serving yet, or no
// longer, from one that is; the key still guards the health check.
TEST_P(StatusTest, ReadinessOfTheInstance) {
  struct Case {
    const char* label;
    Readiness state;
    int ready_status;
    const char* ready_body;
    int health_status;
    std::string health_body;  // "" when it is the full report
  };
  const Case cases[] = {
      {"starting", Readiness::kStarting, 503, "starting\n", 503, "{\"status\":\"starting\"}\n"},
      {"draining", Readiness::kDraining, 503, "draining\n", 503, "{\"status\":\"draining\"}\n"},
      {"ready", Readiness::kReady, 200, "ready\n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    api_->SetReadiness(c.state);
    for (const char* method : {"GET", "HEAD", "POST"}) {
      http::Request r = http::Request::Make(method, "/ready");
      http::Response w;
      api_->ServeHttp(w, r);
      EXPECT_EQ(w.status, c.ready_status) << method;
      EXPECT_EQ(w.body, c.ready_body) << method;
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << method;
    }
    http::Response health = Fetch(std::string("/health?key=") + kKey);
    EXPECT_EQ(health.status, c.health_status);
    if (!c.health_body.empty()) {
      EXPECT_EQ(health.body, c.health_body);
    }
    ExpectForbidden(Fetch("/health?key=wrong"), c.label);
  }
}

TEST_P(StatusTest, BrokenStorage) {
  // A data directory below a regular file can be neither created nor written.
  cfg_.storage.data_dir = dir_ / "blocker/data";
  Restart();
  WriteFile(dir_ / "blocker", "x");

  http::Response health = Fetch(std::string("/health.php?key=") + kKey);
  EXPECT_EQ(health.status, 500);
  EXPECT_NE(health.body.find("\"setup_hint\":\"Запустите setup-storage.php?key=s3cret-key\","),
            std::string::npos)
      << health.body;
  EXPECT_NE(health.body.find("\"status\":\"storage_error\""), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"write_test_ok\":false"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"config_storage_dir\":null,\"ok\":false}}\n"), std::string::npos)
      << health.body;

  http::Response index = Fetch("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("\"status\":\"storage_error\""), std::string::npos) << index.body;

  // The directory cannot even be created: no report at all.
  http::Response setup = Fetch(std::string("/setup-storage.php?key=") + kKey);
  EXPECT_EQ(setup.status, 500);
  EXPECT_EQ(setup.body, "null\n");
}

TEST_P(StatusTest, SetupStorageWhenSaveFails) {
  // A directory where the write probe's file goes makes the directory unwritable even for
  // root.
  std::filesystem::create_directories(Dir() + "/.zyd-write-test");
  http::Response w = Fetch(std::string("/setup-storage.php?key=") + kKey);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"data dir not writable: " + Dir() +
                        "\",\"ok\":false,\"steps\":[\"mkdir data: " + Dir() + "\"]}\n");
}

TEST_P(StatusTest, SetupStorageRestoresDemoDataset) {
  ASSERT_TRUE(api_->store()
                  .Update([](models::DataStore& d) -> models::Status {
                    d.Sessions.mut()["tok"] = models::Session{"900001", "student"};
                    d.Faqs.mut().push_back(models::Faq{6, 6, "q", "a", 0});
                    d.NextFaqID = 7;
                    return models::Ok();
                  })
                  .has_value());

  const std::string want = "{\"ok\":true,\"steps\":[\"mkdir data: " + Dir() +
                           "\",\"data.json initialized\"],\"storage\":" + HealthyDiag(true) + "}\n";
  for (int round = 0; round < 2; ++round) {
    http::Response w = Fetch(std::string("/setup-storage.php?key=") + kKey);
    EXPECT_EQ(w.status, 200) << round;
    EXPECT_EQ(w.body, want) << round;
  }
  auto snap = api_->store().Load();
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE((*snap)->Sessions.get().empty());
  EXPECT_EQ((*snap)->Faqs.get().size(), 5u);
  EXPECT_EQ((*snap)->NextFaqID, 6);
  EXPECT_EQ(test_support::ReadFile(Dir() + "/.htaccess"), "Deny from all\n");
}

// On PostgreSQL the same members report on the database: dir names it, file adds the schema
// version, dir_writable tells it was reached, write_test_ok that a write succeeded,
// file_exists that the schema is there and file_writable that it is current.
class PostgresStatusTest : public StatusTest {
 protected:
  // The connection string names a port and a password, neither of which the report may
  // leave out or show.
  void Configure(config::Config& cfg) override {
    StatusTest::Configure(cfg);
    cfg.storage.postgres.url += " port=5432 password=S3CRET-PW";
  }
};
INSTANTIATE_TEST_SUITE_P(Store, PostgresStatusTest,
                         ::testing::Values(test_support::Backend::kPostgres),
                         test_support::BackendName);

TEST_P(PostgresStatusTest, HealthReportsOnTheDatabase) {
  const std::string where = test_support::PostgresServer::Shared().dir() + ":5432/" + db_->name();
  EXPECT_EQ(Fetch(std::string("/health?key=") + kKey).body,
            "{\"organization\":\"\",\"product\":\"\",\"service\":\"meritbook-demo\","
            "\"setup_hint\":null,\"status\":\"ok\",\"storage\":{\"dir\":\"" +
                where + "\",\"file\":\"" + where + " (schema v" +
                std::to_string(storage::kSchemaVersion) +
                ")\",\"dir_writable\":true,\"write_test_ok\":true,\"file_exists\":true,"
                "\"file_writable\":true,\"config_storage_dir\":null,\"ok\":true}}\n");
}

TEST_P(PostgresStatusTest, SetupStorageWritesTheDemoDatasetIntoTheDatabase) {
  ASSERT_TRUE(api_->store().Update([](models::DataStore& d) -> models::Status {
    d.Sessions.mut()["tok"] = models::Session{"900001", "student"};
    d.NextFaqID = 70;
    return models::Ok();
  }));
  http::Response w = Fetch(std::string("/setup-storage.php?key=") + kKey);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with(
      "{\"ok\":true,\"steps\":[\"database initialized with the demo dataset\"],\"storage\":{"))
      << w.body;
  EXPECT_EQ(Stored(), models::RenderDataFile(portfolio::SeedData()));
  EXPECT_TRUE(Snap()->Sessions->empty());
}

// A database that cannot be reached: what needs data answers 503 with a JSON error, the
// rest as ever, and the health check says so.
TEST_P(PostgresStatusTest, UnreachableDatabase) {
  cfg_.storage.postgres.url = "host=/nonexistent/meritbook user=postgres dbname=x";
  Restart();
  for (const char* path : {"/export/get-students.php", "/export/faqsActions.php?action=list",
                           "/export2/portfolio.php"}) {
    http::Response w = Fetch(path, "", "900001");
    EXPECT_EQ(w.status, 503) << path;
    EXPECT_EQ(w.body, "{\"error\":\"database unavailable\"}\n") << path;
  }
  EXPECT_EQ(Call("POST", "/export2/login.php", std::nullopt, "login=student&password=pw").status,
            503);
  EXPECT_EQ(Fetch("/portfolio/faculty.php").status, 200);
  http::Response health = Fetch(std::string("/health?key=") + kKey);
  EXPECT_EQ(health.status, 500);
  EXPECT_NE(health.body.find("\"status\":\"storage_error\""), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("(unreachable)"), std::string::npos) << health.body;
}

// A schema newer than the program needs an operator: every request that needs data answers
// as an unreachable database does, and the log says what the operator must see to.
TEST_P(PostgresStatusTest, ASchemaNewerThanTheProgram) {
  ASSERT_TRUE(api_->store().Load());  // the schema is in place
  const std::string ahead = std::to_string(storage::kSchemaVersion + 1);
  PGconn* c = PQconnectdb(cfg_.storage.postgres.url.c_str());
  PGresult* r =
      PQexec(c, ("INSERT INTO schema_migrations (version) VALUES (" + ahead + ")").c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  ::testing::internal::CaptureStderr();
  Restart();
  for (const char* path : {"/export/get-students.php", "/export2/portfolio.php",
                           "/export/faqsActions.php?action=list"}) {
    http::Response w = Fetch(path, "", "900001");
    EXPECT_EQ(w.status, 503) << path;
    EXPECT_EQ(w.body, "{\"error\":\"database unavailable\"}\n") << path;
  }
  EXPECT_EQ(Fetch(std::string("/setup-storage.php?key=") + kKey).status, 503);
  api_.reset();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("schema v" + ahead + " is newer than this program's"), std::string::npos)
      << log;
}

// A database that cannot be used: no reply carries the connection string's password, host,
// port or role, whatever libpq makes of it (a malformed escape or quoting makes libpq quote
// the password); only the health report, behind its key, names host and port. The log gets
// the detail without the password.
TEST_P(PostgresStatusTest, RepliesNeverCarryTheConnectionString) {
  struct Case {
    const char* label;
    std::string url;
    std::vector<std::string> secrets;  // password, host, port, role: in no reply
    std::string password;              // in no log line either
  };
  const Case cases[] = {
      {"URI with a malformed escape in the password",
       "postgresql://uri_role:Pa%zzSecret1@127.0.0.1:59995/db",
       {"Pa%zzSecret1", "127.0.0.1", "59995", "uri_role"},
       "Pa%zzSecret1"},
      {"URI with a forbidden %00 in the password",
       "postgresql://nul_role:Nul%00Secret2@127.0.0.1:59994/db",
       {"Nul%00Secret2", "Secret2", "127.0.0.1", "59994", "nul_role"},
       "Nul%00Secret2"},
      {"URI, host unreachable",
       "postgresql://uri2_role:Plain_Secret3@127.0.0.1:59993/db",
       {"Plain_Secret3", "127.0.0.1", "59993", "uri2_role"},
       "Plain_Secret3"},
      {"key=value, host unreachable",
       "host=127.0.0.1 port=59992 user=kv_role password=KvSecret4 dbname=x",
       {"KvSecret4", "127.0.0.1", "59992", "kv_role"},
       "KvSecret4"},
      {"key=value, quoted password",
       "host=127.0.0.1 port=59991 user=q_role password='Q S5 x' dbname=x",
       {"Q S5 x", "S5", "127.0.0.1", "59991", "q_role"},
       "Q S5 x"},
      {"key=value, unquoted blank in the password",
       "host=127.0.0.1 port=59990 user=b_role password=Bad Secret6 dbname=x",
       {"Secret6", "127.0.0.1", "59990", "b_role"},
       "Secret6"},
      {"key=value, unterminated quote",
       "host=127.0.0.1 port=59989 user=u_role password='Unterminated7 dbname=x",
       {"Unterminated7", "127.0.0.1", "59989", "u_role"},
       "Unterminated7"},
      {"socket directory missing",
       "host=/nonexistent/sock_dir8 user=s_role password=Sock8 dbname=x",
       {"Sock8", "sock_dir8", "s_role"},
       "Sock8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cfg_.storage.postgres.url = c.url;
    ::testing::internal::CaptureStderr();
    Restart();
    std::vector<std::pair<std::string, http::Response>> replies;
    for (const char* path : {"/export/get-students.php", "/export/faqsActions.php?action=list",
                             "/export2/portfolio.php", "/export/set-portfolio.php"}) {
      replies.emplace_back(path, Fetch(path, "", "900001"));
      EXPECT_EQ(replies.back().second.status, 503) << path;
      EXPECT_EQ(replies.back().second.body, "{\"error\":\"database unavailable\"}\n") << path;
    }
    // Anonymous callers too: the login and a share code.
    replies.emplace_back(
        "login", Call("POST", "/export2/login.php", std::nullopt, "login=student&password=pw"));
    EXPECT_EQ(replies.back().second.body, "{\"error\":\"database unavailable\"}\n");
    replies.emplace_back("share code", Fetch("/export2/go.php?key=0123456789ab"));
    replies.emplace_back("index", Fetch("/"));
    replies.emplace_back("health without the key", Fetch("/health"));
    replies.emplace_back("setup-storage", Fetch(std::string("/setup-storage.php?key=") + kKey));
    // Unreachable like every other reply here: the error's code decides.
    EXPECT_EQ(replies.back().second.status, 503);
    http::Response health = Fetch(std::string("/health?key=") + kKey);
    api_.reset();  // the watcher's lines are in the log before it is read
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const auto& [label, w] : replies) {
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(w.body.find(secret), std::string::npos)
            << label << " shows " << secret << ": " << w.body;
        for (const auto& [name, value] : w.headers.fields()) {
          EXPECT_EQ(value.find(secret), std::string::npos) << label << " " << name;
        }
      }
    }
    EXPECT_EQ(health.status, 500);
    EXPECT_EQ(health.body.find(c.password), std::string::npos) << health.body;
    EXPECT_NE(log.find("unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find(c.password), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace meritbook::httpapi
