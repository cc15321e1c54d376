// test_postgres.h: databases for the tests of the PostgreSQL store, on a real PostgreSQL
// server that scripts/test-postgres.sh runs in a temporary directory. CTest starts the
// shared server before the tests that need it and stops it after them; a test program run
// by hand starts it on first use.
//
//   test_support::TestDatabase db;   // a fresh, empty database, dropped at the end
//   auto store = storage::OpenPostgres({.url = db.url()});
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace meritbook::test_support {

// PostgresServer is one test server, known by its directory (which holds its socket).
class PostgresServer {
 public:
  explicit PostgresServer(std::string dir) : dir_(std::move(dir)) {}

  // The server every test shares (MERITBOOK_TEST_PG_DIR, fixed by the build).
  static PostgresServer& Shared() {
    static PostgresServer server(MERITBOOK_TEST_PG_DIR);
    return server;
  }

  // Private: a server of a test's own (to stop or restart it), in a directory of its own
  // under /tmp, which the server's user can reach whoever runs the test.
  static PostgresServer Private() {
    static std::atomic<int> next{0};
    return PostgresServer("/tmp/meritbook-pg-" + std::to_string(::getpid()) + "-" +
                          std::to_string(next++));
  }

  const std::string& dir() const { return dir_; }
  std::string Url(const std::string& dbname) const {
    return "host=" + dir_ + " user=postgres dbname=" + dbname;
  }

  // Start starts the server unless it runs already; false when that fails.
  bool Start() { return Script("start"); }
  bool Restart() { return Script("restart"); }
  bool Stop() { return Script("stop"); }

  // Exec runs one statement on database "postgres"; false (and a test failure) on error.
  bool Exec(const std::string& sql) {
    PGconn* c = PQconnectdb(Url("postgres").c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
      PQclear(r);
    } else {
      ADD_FAILURE() << "connect to the test server: " << PQerrorMessage(c);
    }
    PQfinish(c);
    return ok;
  }

 private:
  bool Script(const char* cmd) {
    const std::string line =
        std::string(MERITBOOK_SOURCE_DIR "/scripts/test-postgres.sh ") + cmd + " " + dir_;
    return std::system(line.c_str()) == 0;
  }
  std::string dir_;
};

// TestDatabase creates an empty database of its own on a server (the shared one by
// default) and drops it when destroyed.
class TestDatabase {
 public:
  explicit TestDatabase(PostgresServer& server = PostgresServer::Shared()) : server_(server) {
    static std::once_flag started;
    if (&server_ == &PostgresServer::Shared()) {
      std::call_once(started, [&] {
        if (!server_.Start()) ADD_FAILURE() << "the test PostgreSQL server did not start";
      });
    }
    static std::atomic<int> next{0};
    name_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    server_.Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    server_.Exec("CREATE DATABASE " + name_);
  }
  ~TestDatabase() { server_.Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const { return server_.Url(name_); }

 private:
  PostgresServer& server_;
  std::string name_;
};

}  // namespace meritbook::test_support
