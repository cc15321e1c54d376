/*
 * Builds the SQL and parameters for the "events" table and turns its rows back into events. The
 * insert and the trim adjust the 'events' counter in the same statement as the rows, and a search
 * without a filter takes its total from that counter, so rows added or removed without it would
 * make the total wrong. Stored columns and search texts go through the same ColumnText, so that
 * equal inputs still match.
 */
#include "storage/pg_events.h"

#include <string>

#include "base/text.h"
#include "base/time_format.h"
#include "models/codec.h"

namespace meritbook::storage {

namespace {

// ColumnText: a text as a column holds it; PostgreSQL's text refuses NUL bytes and invalid
// UTF-8, which a line written by the codec never holds (it escapes the one and reads the
// other back as U+FFFD).
std::string ColumnText(std::string_view s) {
  std::string out = base::SanitizeUtf8(s);
  std::erase(out, '\0');
  return out;
}

// OwnedByAnother: the events owned by the user in parameter `p` that someone else did, in
// the words of the owner index's predicate, so that the planner can use that index.
std::string OwnedByAnother(const std::string& p) {
  return "\"owner_id\" = " + p + " AND \"owner_id\" <> \"actor_id\"";
}

}  // namespace

Statement EventInsert(const std::vector<models::Event>& events) {
  std::vector<std::string> cols[7];
  for (const models::Event& e : events) {
    models::Event line = e;
    line.ID = 0;
    // A time that does not parse is stored as 0, so a trim with a positive limit removes the
    // event.
    cols[0].push_back(std::to_string(base::ParseRFC3339Millis(e.Time).value_or(0)));
    cols[1].push_back(ColumnText(e.ActorID));
    cols[2].push_back(ColumnText(e.OwnerID));
    cols[3].push_back(ColumnText(e.Action));
    cols[4].push_back(ColumnText(e.ObjectKind));
    cols[5].push_back(ColumnText(e.ObjectID));
    std::string text = models::RenderEventLine(line);
    text.pop_back();  // its line feed
    cols[6].push_back(base::SanitizeUtf8(text));
  }
  Statement st;
  // The arrays are unnested side by side: the k-th entry of each makes row k. ORDER BY n hands out
  // the ids in the vector's order. For three events the counter grows by 3.
  st.sql =
      "WITH added AS (INSERT INTO events (\"at\", \"actor_id\", \"owner_id\", \"action\", "
      "\"object\", "
      "\"object_id\", \"line\") SELECT a, b, c, d, e, f, g FROM unnest($1::bigint[], "
      "$2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[]) WITH "
      "ORDINALITY AS t(a, b, c, d, e, f, g, n) ORDER BY n RETURNING 1) UPDATE counters SET value "
      "= value + (SELECT count(*) FROM added) WHERE name = 'events'";
  st.name = "events_add";
  for (int i = 0; i < 7; ++i) st.params.push_back(ArrayLiteral(cols[i]));
  return st;
}

EventSearchStatements EventSearch(const EventFilter& f, int64_t start, int64_t count) {
  std::string where;
  std::vector<Param> params;
  // Stores the value and returns its placeholder, $1 for the first call, so no value becomes part
  // of the SQL text.
  auto param = [&](std::string value) {
    params.push_back(std::move(value));
    return "$" + std::to_string(params.size());
  };
  auto cond = [&](const std::string& c) { where += (where.empty() ? " WHERE " : " AND ") + c; };
  if (!f.user.empty()) {
    const std::string p = param(ColumnText(f.user));
    cond("(\"actor_id\" = " + p + " OR (" + OwnedByAnother(p) + "))");
  }
  if (!f.action_prefix.empty()) {
    cond("starts_with(\"action\", " + param(ColumnText(f.action_prefix)) + ")");
  }
  if (!f.object_kind.empty()) cond("\"object\" = " + param(ColumnText(f.object_kind)));
  if (!f.object_id.empty()) cond("\"object_id\" = " + param(ColumnText(f.object_id)));
  if (f.since_ms) cond("\"at\" >= " + param(std::to_string(*f.since_ms)) + "::bigint");
  if (f.until_ms) cond("\"at\" < " + param(std::to_string(*f.until_ms)) + "::bigint");
  // Narrower than the user filter: what the owner did to others is left out, unless it concerns a
  // listed type.
  if (f.owner) {
    std::vector<std::string> types;
    for (const std::string& t : f.types) types.push_back(ColumnText(t));
    const std::string p = param(ColumnText(*f.owner));
    cond("((\"actor_id\" = " + p + " AND \"owner_id\" = " + p + ") OR (" + OwnedByAnother(p) +
         ") OR (\"object\" = 'type' AND \"object_id\" = ANY(" + param(ArrayLiteral(types)) +
         "::text[])))");
  }
  EventSearchStatements s;
  // Copies the parameters before the page adds its limit and offset, as PostgreSQL refuses more
  // parameters than a statement uses: with one filter value the count has one and the page three.
  s.count = where.empty() ? Statement{"SELECT value FROM counters WHERE name = 'events'", {}}
                          : Statement{"SELECT count(*) FROM events" + where, params};
  s.page.sql = "SELECT \"id\", \"line\" FROM events" + where + " ORDER BY \"id\" DESC LIMIT " +
               param(std::to_string(count)) + "::bigint OFFSET " + param(std::to_string(start)) +
               "::bigint";
  s.page.params = std::move(params);
  return s;
}

models::Result<std::vector<models::Event>> EventsOf(const PGresult* rows) {
  std::vector<models::Event> out;
  for (int i = 0; i < PQntuples(rows); ++i) {
    auto e = models::ParseEventLine(PQgetvalue(rows, i, 1));
    if (!e) return models::Fail(e.error());
    // The line was stored with id 0; the row's own id replaces it.
    e->ID = std::stoll(PQgetvalue(rows, i, 0));
    out.push_back(std::move(*e));
  }
  return out;
}

// count(*) gives one row even when nothing is deleted, so the statement then returns 0. A row
// stamped exactly `before_ms` stays. With 10 counted and 3 deleted, the counter becomes 7.
Statement EventTrim(int64_t before_ms) {
  return {
      "WITH gone AS (DELETE FROM events WHERE \"at\" < $1::bigint RETURNING 1), n AS "
      "(SELECT count(*) AS n FROM gone) UPDATE counters SET value = value - n.n FROM n "
      "WHERE name = 'events' RETURNING n.n",
      {std::to_string(before_ms)}};
}

}  // namespace meritbook::storage
