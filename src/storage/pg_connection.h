// pg_connection.h: one libpq connection as values: statements run with text parameters,
// several sent in one round trip (Pipeline), connecting and running with a deadline, and a
// failure turned into an Error by the connection's state and the statement's SQLSTATE
// (SqlStateCode, postgres.h). For the PostgreSQL store only; not for other modules.
//
//   auto c = storage::Connect(url);
//   if (!c) return Fail(c.error());  // kUnavailable
//   auto res = c->Exec("SELECT value FROM counters WHERE name = $1", {"version"});
//   if (res) version = storage::Int(res->get(), 0, 0);
//
// Thread-safety: a Conn is used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/error.h"

namespace meritbook::storage {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// Param is one statement parameter in text form; empty for SQL null.
using Param = std::optional<std::string>;

// Statement: SQL and its parameters. One that runs with every change of a busy server has a
// `name`, under which each connection prepares it once: planning it again each time costs
// the writers more than running it.
struct Statement {
  std::string sql;
  std::vector<Param> params;
  const char* name = nullptr;  // a text that outlives every connection
};

// Conn owns one connection.
class Conn {
 public:
  Conn() = default;
  explicit Conn(PGconn* c) : c_(c) {}
  Conn(Conn&& o) noexcept : c_(std::exchange(o.c_, nullptr)), prepared_(std::move(o.prepared_)) {}
  Conn& operator=(Conn&& o) noexcept {
    std::swap(c_, o.c_);
    std::swap(prepared_, o.prepared_);
    return *this;
  }
  ~Conn() {
    if (c_ != nullptr) PQfinish(c_);
  }

  PGconn* get() const { return c_; }
  bool ok() const { return c_ != nullptr && PQstatus(c_) == CONNECTION_OK; }

  // Exec runs one statement; a failure of the connection is kUnavailable, of the statement
  // kInternal.
  models::Result<PgResult> Exec(const std::string& sql, const std::vector<Param>& params = {});

  // Script runs several statements without parameters (a migration).
  models::Status Script(const char* sql);

  models::Status Run(const std::string& sql, const std::vector<Param>& params = {});

  // Pipeline sends all of `statements` at once and then reads their results, one round trip
  // to the server for the lot: a writer that holds the version row keeps it that much
  // shorter. The first failing statement's error is returned; the server skips the rest.
  // (While libpq waits to send, it reads what the server sends back, so a long list cannot
  // leave both sides waiting on each other.)
  models::Result<std::vector<PgResult>> Pipeline(std::span<const Statement> statements);

  // LastError gives the failure of the last statement (`r`, its result, when there is one):
  // a connection that is gone is kUnavailable whatever the server said; otherwise the
  // statement's SQLSTATE decides (SqlStateCode).
  models::Error LastError(const PGresult* r) const;

 private:
  // Abandon gives the error of a pipeline that could not be sent whole. Its connection is
  // closed: what reached the server and what did not is unknown.
  models::Error Abandon();

  PGconn* c_ = nullptr;
  std::set<std::string, std::less<>> prepared_;  // names of the statements prepared on it
};

// Connect opens a connection. Errors: kUnavailable (an unreadable connection string is
// reported without quoting it).
models::Result<Conn> Connect(const std::string& url);

using Clock = std::chrono::steady_clock;

// Remaining: the milliseconds left until `deadline`, at least 0.
int Remaining(Clock::time_point deadline);

// ConnectBy opens a connection, giving up at `deadline` whatever the URL's connect_timeout.
models::Result<Conn> ConnectBy(const std::string& url, Clock::time_point deadline);

// ExecBy runs one statement like Conn::Exec, giving up at `deadline`; the connection is of
// no further use then.
models::Result<PgResult> ExecBy(Conn& c, const std::string& sql, const std::vector<Param>& params,
                                Clock::time_point deadline);

// Value: the text of a result's field.
std::string Value(const PGresult* r, int row, int col);

// Int: a result's field as an integer. Errors: kInternal when it is not one.
models::Result<int64_t> Int(const PGresult* r, int row, int col);

// ArrayLiteral writes texts as a PostgreSQL array literal, for "= ANY($1::text[])".
std::string ArrayLiteral(const std::vector<std::string>& items);

}  // namespace meritbook::storage
