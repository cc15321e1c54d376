// pg_rows.h: the rows a change writes. Comparing the dataset before and after a change gives
// the statements that turn the one into the other in the tables of the PostgreSQL store, and
// the keys they wrote, for the change log. Pure functions of two datasets: no connection.
// For the PostgreSQL store and its tests only; not for other modules.
//
//   storage::Writes w = storage::DiffAll(before, after);
//   if (w.error) return Fail(w.error->error());  // a text holds a NUL byte
//   ... w.statements, then the change log from w.keys and w.whole ...
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/chunked.h"
#include "models/error.h"
#include "models/records.h"
#include "storage/pg_connection.h"
#include "storage/pg_schema.h"

namespace meritbook::storage {

// Writes: the statements of one change, and the keys it wrote per collection, for the
// change log ("whole" collections are read again in full by the other instances). The rows
// put into one table one after the other go in one statement (UpsertRowsSql), so a change
// of many rows costs the database one statement instead of one each; Finish sends the last.
struct Writes {
  std::vector<Statement> statements;
  std::map<std::string, std::vector<std::string>> keys;
  std::set<std::string> whole;
  std::optional<models::Status> error;

  bool empty() const { return statements.empty() && rows_.empty(); }
  template <class R>
  void Put(const Table<R>& t, std::string key, const R& r) {
    if (auto s = Storable(key, r); !s) {
      if (!error) error = s;
      return;
    }
    if (rows_table_ != t.name) {
      Finish();
      rows_table_ = t.name;
      rows_sql_ = &UpsertRowsSql(t);
      rows_name_ = UpsertRowsName(t);
      rows_.resize(models::ColumnsOf<R>().size() + 1);
    }
    rows_[0].push_back(key);
    ForEachColumnValue(r, [&](size_t i, std::string_view v) { rows_[i + 1].emplace_back(v); });
    keys[t.name].push_back(std::move(key));
  }
  template <class R>
  void Erase(const Table<R>& t, std::string key) {
    Finish();
    statements.push_back(
        {"DELETE FROM " + std::string(t.name) + " WHERE " + Quoted(t.key) + " = $1", {key}});
    keys[t.name].push_back(std::move(key));
  }
  template <class R>
  void Truncate(const Table<R>& t, size_t from) {
    Finish();
    statements.push_back(
        {"DELETE FROM " + std::string(t.name) + " WHERE ord >= $1", {std::to_string(from)}});
    whole.insert(t.name);
  }
  // Finish adds the statement of the rows put since the last other statement.
  void Finish();

 private:
  const char* rows_table_ = nullptr;
  const std::string* rows_sql_ = nullptr;
  const char* rows_name_ = nullptr;
  std::vector<std::vector<std::string>> rows_;  // the keys, then each column
};

// DiffVector writes the positions where `b` differs from `a`, and cuts the table to b's
// length when it is shorter.
template <class R>
void DiffVector(const Table<R>& t, const std::vector<R>& a, const std::vector<R>& b, Writes& w) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (i < a.size() && a[i] == b[i]) continue;
    w.Put(t, std::to_string(i), b[i]);
  }
  if (b.size() < a.size()) w.Truncate(t, b.size());
}

// DiffDocs compares two document lists chunk by chunk, skipping the chunks both share.
void DiffDocs(const Table<models::UserDoc>& t, const models::DocList& a, const models::DocList& b,
              Writes& w);

// DiffMap writes the pairs that differ between two maps (models::DiffMaps).
template <class V, size_t N>
void DiffMap(const Table<V>& t, const models::ChunkedMap<V, N>& a,
             const models::ChunkedMap<V, N>& b, Writes& w) {
  models::DiffMaps(
      a, b, [&](const std::string& key, const V& v) { w.Put(t, key, v); },
      [&](const std::string& key) { w.Erase(t, key); });
}

// DiffAll gathers the statements that turn `a` into `b`: the id counters that changed, then
// the rows of the lists and then those of the maps (kCollections), skipping the collections
// both share. Which collections `b` lacks is AbsentCollections' to say. A text holding a NUL
// byte leaves its error in Writes::error.
Writes DiffAll(const models::DataStore& a, const models::DataStore& b);

}  // namespace meritbook::storage
