// An instance answers from its first moment, but says "starting" until its dataset is in
// memory: here until the database it was given comes up, which it then reaches by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/server.h"
#include "support/loopback_fixture.h"
#include "support/testutil.h"
#include "test_postgres.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
using test_support::Conn;
using test_support::HttpRequest;

// The database object exists before the server does so that its URL can go into the configuration,
// but it is started only after the starting state has been checked.
TEST(ReadinessTest, StartingUntilTheDatasetIsLoadedThenReady) {
  test_support::TempDir dir;
  test_support::PostgresServer database = test_support::PostgresServer::Private();
  config::Config cfg;
  // Port 0 lets the kernel pick a free port; the requests below use srv.Port(), the number it
  // picked.
  cfg.listen = "127.0.0.1:0";
  cfg.storage.data_dir = dir / "data";
  cfg.uploads.base_dir = dir / "uploads";
  cfg.static_dir = dir / "static";
  cfg.healthcheck_key = "hk";
  cfg.storage.backend = "postgres";
  cfg.storage.postgres.url = database.Url("postgres");
  Server srv(cfg);
  ASSERT_TRUE(srv.Start());

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Opens a fresh connection per call. A failed ASSERT_TRUE in here leaves the lambda, not the
  // test.
  auto expect = [&](const Case& tc) {
    SCOPED_TRACE(tc.target);
    Conn c(srv.Port(), 10s);
    auto r = c.Roundtrip(HttpRequest("GET", tc.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
  };
  expect({"/ready", 503, "starting\n"});
  expect({"/health?key=hk", 503, "{\"status\":\"starting\"}\n"});
  // A wrong key gets 403 even while starting, so the key is checked before the state is told.
  expect({"/health?key=wrong", 403, "Forbidden\n\n"});
  // With no database this wait has to run out and return false.
  EXPECT_FALSE(srv.WaitReady(300ms));

  ASSERT_TRUE(database.Start());
  ASSERT_TRUE(srv.WaitReady(30s)) << "the database came up, the instance stayed starting";
  expect({"/ready", 200, "ready\n"});
  Conn c(srv.Port(), 10s);
  auto health = c.Roundtrip(HttpRequest("GET", "/health?key=hk"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  // The server stops first, while its database is still up.
  srv.Stop();
  database.Stop();
}

}  // namespace
}  // namespace meritbook::server
