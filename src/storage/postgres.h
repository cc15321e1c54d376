// postgres.h: the dataset kept in PostgreSQL, for deployments that run several instances.
//
// One table per collection, columns named like the JSON keys of its records (codec.h), the
// lists with an ordinal column "ord" (their position), the maps keyed by "key" (users) or
// "token" (sessions); the three id counters and the dataset's version in "counters"; the
// collections the data file writes as null in "absent_collections". Every commit raises the
// version by one, records the keys it wrote in "changes" and notifies channel
// "meritbook_changes", so that the other instances read just those rows.
//
//   std::shared_ptr<storage::Database> db = storage::OpenPostgres({.url =
//   cfg.storage.postgres.url}); storage::Store store(cfg.storage.data_dir, db);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace meritbook::storage {

struct PostgresOptions {
  std::string url;  // a libpq connection string or URI; never logged nor shown
  // How often an instance looks for commits whose notification it may have missed.
  std::chrono::milliseconds catch_up_interval{1000};
  // The longest wait between two attempts to reach an unreachable database.
  std::chrono::milliseconds max_backoff{1000};
  // How long a change whose COMMIT went unanswered may take to find out, on a new
  // connection, whether it committed; past it the change's outcome is unknown.
  std::chrono::milliseconds outcome_timeout{5000};
};

// OpenPostgres makes the store; it connects on first use (and again after any failure, with
// a growing pause between attempts), applying the schema's migrations under an advisory
// lock, so instances starting together are safe.
std::shared_ptr<Database> OpenPostgres(PostgresOptions options);

// DescribeDatabase names the database of a connection string as "host:port/dbname", with
// no user name or password, for logs and the storage report.
std::string DescribeDatabase(std::string_view url);

// MaskPassword gives `text` fit for a log: "***" replaces the password of connection string
// `url` wherever it appears (as written and as decoded), and every password written in
// `text` itself, in a URI ("postgresql://user:PASS@host", its escapes as written, malformed
// ones included) or as a "password" setting ("password=PASS", "password = 'P A S S'").
std::string MaskPassword(std::string_view text, std::string_view url);

// SqlStateCode classifies a failed statement by its SQLSTATE (five characters): the
// connection exceptions (class "08"), an administrator's or a crash's shutdown, a server not
// yet accepting connections ("57P01" to "57P03") and too many connections ("53300") are
// kUnavailable; a serialization failure ("40001") and a deadlock ("40P01"), where the server
// undid the transaction to settle a conflict, are kAborted, and such a transaction is run
// once more before it fails; every other state, a full disk ("53100") among them, is
// kInternal.
models::ErrorCode SqlStateCode(std::string_view sqlstate);

// Errors of the store never carry libpq's or the server's text, which may quote the
// connection string, a host, a port or a role: a database that cannot be used is
// kUnavailable with kDatabaseUnavailable, one that an operator must mend first (a schema
// newer than this program, a setup of the schema that the database refuses) kNeedsOperator
// with the same text, never tried again by this instance, any other failure of the database
// kInternal with kDatabaseFailed. The detail goes to the log, through MaskPassword.
inline constexpr char kDatabaseUnavailable[] = "database unavailable";
inline constexpr char kDatabaseFailed[] = "Internal Server Error";

// kSchemaVersion is the number of the last migration this program knows.
extern const int kSchemaVersion;

}  // namespace meritbook::storage
