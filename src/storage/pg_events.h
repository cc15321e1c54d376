// pg_events.h: the audit trail in the PostgreSQL store: the statements that add, search and
// trim the "events" table, as pure functions (no connection). Each row keeps the event's line
// (models::RenderEventLine, without its id) beside the columns a search filters on.
// For the PostgreSQL store and its tests only; not for other modules.
#pragma once

#include <cstdint>
#include <vector>

#include "models/error.h"
#include "models/records.h"
#include "storage/events.h"
#include "storage/pg_connection.h"

namespace meritbook::storage {

// EventInsert adds `events`, stamped already, in one statement that also counts them; their
// ids come from the table's sequence, in their order.
Statement EventInsert(const std::vector<models::Event>& events);

// EventSearch: the statements of one search: the page's rows (id, line), newest first, and
// how many rows the filter selects (for no filter, the counter).
struct EventSearchStatements {
  Statement page;
  Statement count;
};
EventSearchStatements EventSearch(const EventFilter& f, int64_t start, int64_t count);

// EventsOf reads the rows of the page statement.
models::Result<std::vector<models::Event>> EventsOf(const PGresult* rows);

// EventTrim removes the events stored before `before_ms`, and gives how many in its one row.
Statement EventTrim(int64_t before_ms);

}  // namespace meritbook::storage
