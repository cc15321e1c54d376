// The audit trail: every event for administrators, and a user's own portfolio history, in
// jTable pages or, for administrators, as a spreadsheet.
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time_format.h"
#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/jtable.h"
#include "httpapi/rating_export.h"
#include "models/codec.h"
#include "portfolio/doc_index.h"
#include "portfolio/roles.h"
#include "storage/events.h"

namespace meritbook::httpapi {

namespace {

constexpr ExportColumn kEventColumns[] = {
    {"Время", 24},  {"Пользователь", 14},  {"Логин", 20},    {"Адрес", 16},     {"Действие", 20},
    {"Объект", 12}, {"Номер объекта", 36}, {"Владелец", 14}, {"Изменения", 60},
};

// Param gives a filter's value from the posted form, else from the URL query (a plain link),
// as the reports read "format".
std::string Param(const http::Request& r, const http::FormMap& form, std::string_view key) {
  if (auto it = form.find(std::string(key)); it != form.end() && !it->second.empty()) {
    return it->second;
  }
  return http::Query(r, key);
}

// ReadTime reads the time filter `key` (RFC 3339) as milliseconds; none when it is absent.
// Errors: a value that is not such a time (InvalidArgument naming the parameter).
models::Result<std::optional<int64_t>> ReadTime(const http::Request& r, const http::FormMap& form,
                                                std::string_view key) {
  const std::string text = Param(r, form, key);
  if (text.empty()) return std::nullopt;
  const std::optional<int64_t> ms = base::ParseRFC3339Millis(text);
  if (!ms) {
    return models::Fail(models::Error::InvalidArgument(
        std::string(key) + " must be an RFC 3339 time, such as 2024-05-01T00:00:00+03:00"));
  }
  return ms;
}

// ReadFilter reads the filters both lists share: "action" (a prefix of the action),
// "object_kind", "object_id", "since" and "until".
models::Result<storage::EventFilter> ReadFilter(const http::Request& r, const http::FormMap& form) {
  storage::EventFilter f;
  f.action_prefix = Param(r, form, "action");
  f.object_kind = Param(r, form, "object_kind");
  f.object_id = Param(r, form, "object_id");
  models::Result<std::optional<int64_t>> since = ReadTime(r, form, "since");
  if (!since) return models::Fail(since.error());
  models::Result<std::optional<int64_t>> until = ReadTime(r, form, "until");
  if (!until) return models::Fail(until.error());
  f.since_ms = *since;
  f.until_ms = *until;
  return f;
}

// ValueText writes one side of a change for a sheet: "—" when the object had no such side,
// the cut text with its whole length noted when it was cut.
std::string ValueText(const std::optional<std::string>& v, int64_t whole_chars) {
  if (!v) return "—";
  std::string out = "\"" + *v + "\"";
  if (whole_chars > 0) out += " (" + std::to_string(whole_chars) + " символов)";
  return out;
}

// ChangesText: the changed fields of an event in one cell, one line each.
std::string ChangesText(const std::vector<models::EventChange>& changes) {
  std::string out;
  for (const models::EventChange& c : changes) {
    if (!out.empty()) out += "\n";
    out += c.Field + ": " + ValueText(c.Old, c.OldChars) + " → " + ValueText(c.New, c.NewChars);
  }
  return out;
}

ExportTable EventsTable(std::vector<models::Event> events) {
  ExportTable t{"events", "События", kEventColumns, {}};
  t.rows.reserve(events.size());
  for (models::Event& e : events) {
    std::string changes = ChangesText(e.Changes);
    t.rows.push_back({std::move(e.Time), std::move(e.ActorID), std::move(e.Actor),
                      std::move(e.Client), std::move(e.Action), std::move(e.ObjectKind),
                      std::move(e.ObjectID), std::move(e.OwnerID), std::move(changes)});
  }
  return t;
}

// WritePage answers one jTable page of the events `f` selects, newest first.
void WritePage(http::Response& w, const http::Request& r, storage::Store& store,
               const storage::EventFilter& f) {
  const JTablePage page = JTableParams(r);
  const int64_t start = page.start < 0 ? 0 : page.start;
  const int64_t size = page.size < 1 ? kJTableDefaultPageSize : page.size;
  models::Result<storage::EventPage> found = store.Events(f, start, size);
  if (!found) return http::WriteError(w, found.error());
  http::WriteJson(w, 200, JTableReply(models::ToValue(std::move(found->events)), found->total));
}

}  // namespace

void API::HandleEvents(http::Response& w, http::Request& r) {
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;
  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  // Rights come from the stored record now: the trail shows everybody's changes.
  if (!portfolio::IsAdmin(**snap, caller->VyID)) {
    return http::WriteError(w, models::Error::PermissionDenied("Forbidden"));
  }
  snap->reset();
  const http::FormMap form = http::PostMap(r);
  models::Result<storage::EventFilter> f = ReadFilter(r, form);
  if (!f) return http::WriteError(w, f.error());
  f->user = Param(r, form, "vy_id");
  auto format = RequestedExportFormat(r, form);
  if (!format) return http::WriteError(w, format.error());
  if (!*format) return WritePage(w, r, store_, *f);
  models::Result<storage::EventPage> all =
      store_.Events(*f, 0, std::numeric_limits<int64_t>::max());
  if (!all) return http::WriteError(w, all.error());
  WriteExport(w, EventsTable(std::move(all->events)), **format, std::time(nullptr));
}

void API::HandleHistory(http::Response& w, http::Request& r) {
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;
  models::Result<storage::EventFilter> f = ReadFilter(r, http::PostMap(r));
  if (!f) return http::WriteError(w, f.error());
  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  // The types the caller's live documents use: their changes move the caller's points.
  std::set<int64_t> types;
  portfolio::ForEachDocOf((*snap)->UserDocs, caller->VyID, [&](const models::UserDoc& doc) {
    if (doc.IsDeleted == 0) types.insert(doc.Type);
  });
  snap->reset();
  f->owner = caller->VyID;
  for (int64_t t : types) f->types.push_back(std::to_string(t));
  WritePage(w, r, store_, *f);
}

}  // namespace meritbook::httpapi
