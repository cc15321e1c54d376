// pg_schema.h: the tables of the PostgreSQL store and the SQL that reads and writes them. It
// owns the schema's migrations, the description of each table (Table), the statements built
// from the records' columns (models::ColumnsOf: ColumnList, SelectSql, UpsertSql, Upsert,
// UpsertRowsSql, the COPY text form), the reading of one row back into its record (ReadRow),
// and the one list of the dataset's collections, kCollections, that every walk over the
// collections follows: reading, writing a change, copying in whole and catching up. For the
// PostgreSQL store only; not for other modules.
//
//   ForEachCollection([&](const auto& c) {
//     if (!(d.*c.member).present()) absent.insert(c.table.name);
//   });
//   models::Status s = ForEachCollection([&](const auto& c) -> models::Status {
//     return CopyWhole(conn, c.table, *(d.*c.member));  // stops at the first failure
//   });
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "models/codec.h"
#include "models/error.h"
#include "models/records.h"
#include "storage/pg_connection.h"

namespace meritbook::storage {

// Migration: one step of the schema. Each is applied once, in order, in one transaction;
// never edit one that has been released, add the next instead.
struct Migration {
  int number;
  const char* sql;
};

// Migrations lists every step, by number from 1; the last is kSchemaVersion (postgres.h).
std::span<const Migration> Migrations();

// Any fixed number: the key of the advisory lock that migrations run under.
inline constexpr int64_t kMigrationLock = 7306195521;

// Table: where one collection lives. Lists are keyed by their position ("ord"), maps by
// their key.
template <class R>
struct Table {
  const char* name;  // also the collection's key in the data file
  const char* key;   // "ord" for lists
  bool ordinal;
};

inline constexpr Table<models::Account> kAccounts{"accounts", "login", false};

// Quoted: a column's name as SQL writes it, in double quotes.
std::string Quoted(std::string_view name);

template <class R>
std::string ColumnList(const Table<R>& t) {
  std::string out = Quoted(t.key);
  for (const models::Column<R>& c : models::ColumnsOf<R>()) out += ", " + Quoted(c.key);
  return out;
}

// OnConflictUpdate: how an upsert of `t` ends: a row whose key is taken gets the new columns.
template <class R>
std::string OnConflictUpdate(const Table<R>& t) {
  std::string s = " ON CONFLICT (" + Quoted(t.key) + ") DO UPDATE SET ";
  const auto cols = models::ColumnsOf<R>();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) s += ", ";
    s += Quoted(cols[i].key) + " = EXCLUDED." + Quoted(cols[i].key);
  }
  return s;
}

template <class R>
const std::string& UpsertSql(const Table<R>& t) {
  static const std::string sql = [&] {
    std::string s = "INSERT INTO " + std::string(t.name) + " (" + ColumnList(t) + ") VALUES ($1";
    const auto cols = models::ColumnsOf<R>();
    for (size_t i = 0; i < cols.size(); ++i) s += ", $" + std::to_string(i + 2);
    return s + ")" + OnConflictUpdate(t);
  }();
  return sql;
}

// UpsertRowsSql: the upsert of any number of rows of `t` in one statement: parameter 1
// holds the keys and each further one a column, as arrays, row by row.
template <class R>
const std::string& UpsertRowsSql(const Table<R>& t) {
  static const std::string sql = [&] {
    const auto cols = models::ColumnsOf<R>();
    std::string s = "INSERT INTO " + std::string(t.name) + " (" + ColumnList(t) +
                    ") SELECT * FROM unnest($1::" + (t.ordinal ? "bigint" : "text") + "[]";
    for (size_t i = 0; i < cols.size(); ++i) {
      const bool text = std::holds_alternative<std::string R::*>(cols[i].member);
      s += ", $" + std::to_string(i + 2) + "::" + (text ? "text" : "bigint") + "[]";
    }
    return s + ")" + OnConflictUpdate(t);
  }();
  return sql;
}

template <class R>
const char* UpsertRowsName(const Table<R>& t) {
  static const std::string name = std::string("upsert_rows_") + t.name;
  return name.c_str();
}

// UpsertName: the name the upsert of `t` is prepared under.
template <class R>
const char* UpsertName(const Table<R>& t) {
  static const std::string name = std::string("upsert_") + t.name;
  return name.c_str();
}

template <class R>
std::string SelectSql(const Table<R>& t, std::string_view where = {}) {
  std::string s = "SELECT " + ColumnList(t) + " FROM " + t.name;
  if (!where.empty()) s += " WHERE " + std::string(where);
  s += " ORDER BY " + Quoted(t.key);
  if (!t.ordinal) s += " COLLATE \"C\"";  // byte order, as the maps keep their keys
  return s;
}

// HasNul: PostgreSQL texts cannot hold a NUL byte.
template <class R>
bool HasNul(const R& r) {
  bool nul = false;
  models::ForEachText(r, [&](const std::string& s) { nul = nul || s.find('\0') != s.npos; });
  return nul;
}

// Storable: whether the database can hold `r` under `key`. Errors: kInvalidArgument when a
// text holds a NUL byte.
template <class R>
models::Status Storable(std::string_view key, const R& r) {
  if (HasNul(r) || key.find('\0') != key.npos) {
    return models::Fail(
        models::Error::InvalidArgument("a text holds a NUL byte, which the database cannot store"));
  }
  return models::Ok();
}

// ForEachColumnValue calls `fn(i, text)` with each column of `r`, in the order of ColumnsOf,
// in its text form (a std::string_view, valid during the call).
template <class R, class F>
void ForEachColumnValue(const R& r, F&& fn) {
  const auto cols = models::ColumnsOf<R>();
  for (size_t i = 0; i < cols.size(); ++i) {
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), std::string R::*>) {
            fn(i, std::string_view(r.*member));
          } else {
            fn(i, std::string_view(std::to_string(r.*member)));
          }
        },
        cols[i].member);
  }
}

// Upsert builds the statement that stores `r` under `key`. Errors: those of Storable.
template <class R>
models::Result<Statement> Upsert(const Table<R>& t, std::string key, const R& r) {
  if (auto s = Storable(key, r); !s) return models::Fail(s.error());
  Statement st{UpsertSql(t), {}, UpsertName(t)};
  st.params.reserve(models::ColumnsOf<R>().size() + 1);
  st.params.emplace_back(std::move(key));
  ForEachColumnValue(r, [&](size_t, std::string_view v) { st.params.emplace_back(v); });
  return st;
}

// ReadRow fills `r` from the columns after the key of row `row`.
template <class R>
models::Status ReadRow(const PGresult* res, int row, R& r) {
  int col = 1;
  for (const models::Column<R>& c : models::ColumnsOf<R>()) {
    models::Status s = models::Ok();
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), std::string R::*>) {
            r.*member = Value(res, row, col);
          } else {
            auto v = Int(res, row, col);
            if (v) {
              r.*member = *v;
            } else {
              s = models::Fail(v.error());
            }
          }
        },
        c.member);
    if (!s) return s;
    ++col;
  }
  return models::Ok();
}

// CopyText appends `s` in the text form of COPY FROM STDIN, its tabs, line ends and
// backslashes escaped.
void CopyText(std::string& out, std::string_view s);

// CopyLine appends one row in the text form of COPY FROM STDIN: the key, then the columns.
template <class R>
void CopyLine(std::string& out, std::string_view key, const R& r) {
  CopyText(out, key);
  ForEachColumnValue(r, [&](size_t, std::string_view v) {
    out += '\t';
    CopyText(out, v);
  });
  out += '\n';
}

// ---- the collections of the dataset ----

// kIsMap: a collection keyed by text (a ChunkedMap), rather than a list keyed by position.
template <class C>
inline constexpr bool kIsMap = false;
template <class V, size_t N>
inline constexpr bool kIsMap<models::ChunkedMap<V, N>> = true;

// Collection: one collection of the dataset, its table and where DataStore holds it. The
// kind of its container (a std::vector, the chunked DocList or a ChunkedMap) decides how it
// is read, compared, copied in and caught up.
template <class R, class C>
struct Collection {
  using Record = R;
  using Container = C;
  static constexpr bool kKeyed = kIsMap<C>;

  Table<R> table;
  models::Shared<C> models::DataStore::*member;
};

// kCollections: the six collections, in the order they are read and copied in whole. A
// change writes, and a catch-up reads, the lists among them first and then the maps.
inline constexpr std::tuple kCollections{
    Collection<models::DocType, std::vector<models::DocType>>{{"user_doc_types", "ord", true},
                                                              &models::DataStore::UserDocTypes},
    Collection<models::Faq, std::vector<models::Faq>>{{"faqs", "ord", true},
                                                      &models::DataStore::Faqs},
    Collection<models::ExtRow, std::vector<models::ExtRow>>{{"ext", "ord", true},
                                                            &models::DataStore::Ext},
    Collection<models::User, models::UserMap>{{"users", "key", false}, &models::DataStore::Users},
    Collection<models::Session, models::SessionMap>{{"sessions", "token", false},
                                                    &models::DataStore::Sessions},
    Collection<models::UserDoc, models::DocList>{{"user_docs", "ord", true},
                                                 &models::DataStore::UserDocs},
};

// ForEachCollection calls `fn` with each entry of kCollections, in its order. When `fn`
// returns a Status, the walk stops at the first failure and returns it.
template <class F>
auto ForEachCollection(F&& fn) {
  return std::apply(
      [&](const auto&... c) {
        if constexpr ((std::is_void_v<decltype(fn(c))> && ...)) {
          (fn(c), ...);
        } else {
          models::Status s = models::Ok();
          (void)(((s = fn(c)), s.has_value()) && ...);
          return s;
        }
      },
      kCollections);
}

// AbsentCollections: the names of the collections `d` lacks, which the data file writes as
// null (the table "absent_collections").
std::set<std::string> AbsentCollections(const models::DataStore& d);

}  // namespace meritbook::storage
