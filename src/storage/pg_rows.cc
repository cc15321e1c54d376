// pg_rows.cc: the rows a change writes (pg_rows.h).
#include "storage/pg_rows.h"

#include <type_traits>

namespace meritbook::storage {

// Does nothing when no rows are pending, so Put, Erase and Truncate may call it freely. Clearing
// the table name makes the next Put start new columns, even for the same table.
void Writes::Finish() {
  if (rows_table_ == nullptr) return;
  Statement st{*rows_sql_, {}, rows_name_};
  for (const std::vector<std::string>& col : rows_) st.params.push_back(ArrayLiteral(col));
  statements.push_back(std::move(st));
  rows_table_ = nullptr;
  rows_.clear();
}

void DiffDocs(const Table<models::UserDoc>& t, const models::DocList& a, const models::DocList& b,
              Writes& w) {
  const auto& ac = a.chunks();
  const auto& bc = b.chunks();
  for (size_t c = 0; c < bc.size(); ++c) {
    if (c < ac.size() && ac[c] == bc[c]) continue;
    const auto& bi = bc[c]->items;
    for (size_t j = 0; j < bi.size(); ++j) {
      // Relies on each chunk before the last being full: with chunks of 100, item 5 of chunk 2 is
      // position 205.
      const size_t pos = c * models::DocList::kChunkSize + j;
      if (pos < a.size() && a[pos] == bi[j]) continue;
      // Each position is put at most once, which the joined upsert needs: ON CONFLICT DO UPDATE
      // refuses to change one row twice.
      w.Put(t, std::to_string(pos), bi[j]);
    }
  }
  // Going from 5 documents to 3, this deletes positions 3 and 4.
  if (b.size() < a.size()) w.Truncate(t, b.size());
}

Writes DiffAll(const models::DataStore& a, const models::DataStore& b) {
  Writes w;
  auto counter = [&](const char* name, int64_t x, int64_t y) {
    if (x != y) {
      w.statements.push_back(
          {"UPDATE counters SET value = $2 WHERE name = $1", {name, std::to_string(y)}});
    }
  };
  counter("next_type_id", a.NextTypeID, b.NextTypeID);
  counter("next_doc_id", a.NextDocID, b.NextDocID);
  counter("next_faq_id", a.NextFaqID, b.NextFaqID);
  // The lists first, then the maps.
  for (const bool keyed : {false, true}) {
    ForEachCollection([&](const auto& c) {
      using C = typename std::remove_cvref_t<decltype(c)>::Container;
      if (c.kKeyed != keyed || (a.*c.member).same(b.*c.member)) return;
      const C& before = *(a.*c.member);
      const C& after = *(b.*c.member);
      if constexpr (kIsMap<C>) {
        DiffMap(c.table, before, after, w);
      } else if constexpr (std::is_same_v<C, models::DocList>) {
        DiffDocs(c.table, before, after, w);
      } else {
        DiffVector(c.table, before, after, w);
      }
    });
  }
  // The last table's rows may still be pending here and would otherwise be missing from the
  // statements.
  w.Finish();
  return w;
}

}  // namespace meritbook::storage
