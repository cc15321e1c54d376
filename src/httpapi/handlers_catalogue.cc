// The catalogue endpoints: achievement types and FAQ entries in the jTable grid protocol.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/field_limits.h"
#include "httpapi/jtable.h"
#include "httpapi/request_token.h"
#include "models/codec.h"
#include "portfolio/roles.h"

namespace meritbook::httpapi {

namespace {

using models::DocType;
using models::Faq;

// An absent field reads as an empty string, so callers cannot tell it from one posted empty.
std::string Field(const http::FormMap& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// Falls back to 0 through ParseInt: a form without "order" gives 0, not an error.
int64_t IntField(const http::FormMap& form, const char* key) {
  return ParseInt(Field(form, key), 0);
}

// Copies the rows whose IsDeleted is 0, so the handlers can sort the result without touching the
// snapshot it came from.
template <class Row>
std::vector<Row> LiveRows(const std::vector<Row>& rows) {
  std::vector<Row> live;
  for (const Row& row : rows) {
    if (row.IsDeleted == 0) live.push_back(row);
  }
  return live;
}

// StaffOnly: the catalogues decide everybody's points and what anonymous visitors read, so
// only tutors and administrators change them. Checked on the working copy, so a right taken
// away by a concurrent change counts.
models::Error StaffOnly() {
  return models::Error::PermissionDenied("Only tutors and administrators may change this list");
}

// CheckTexts applies the length cap `max` to each of `fields`.
models::Status CheckTexts(const http::FormMap& form, uint64_t max,
                          std::initializer_list<std::string_view> fields) {
  for (std::string_view field : fields) {
    // Stops at the first field over the cap, so the error names one field even when several are
    // too long.
    if (models::Status s = CheckFieldLength(form, field, max); !s) return s;
  }
  return models::Ok();
}

// ReplyChange answers a finished change: the created row for "create", else a bare "OK".
template <class Row>
void ReplyChange(http::Response& w, const models::Status& s, const std::optional<Row>& created) {
  // The status is tested before `created`, because the change may have filled in the row before
  // the update as a whole failed.
  if (!s) return http::WriteError(w, s.error());
  json::Object reply{{"Result", "OK"}};
  if (created) reply["Record"] = models::ToValue(*created);
  http::WriteJson(w, 200, json::Value(std::move(reply)));
}

}  // namespace

// Requires a signed-in caller for every action, listing included, unlike HandleFaqs. Staff rights
// are needed only for changes and are tested inside the change.
void API::HandleAchievementTypes(http::Response& w, http::Request& r) {
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;
  // Only the query names the action; a posted "action" is ignored here.
  const std::string action = http::Query(r, "action", "list");
  const http::FormMap form = http::PostMap(r);

  if (action == "list") {
    auto snap = store_.Load();
    if (!snap) return http::WriteError(w, snap.error());
    const JTablePage page = JTableParams(r);
    // Deleted rows are dropped before sorting and paging, so they take up no places on a page.
    std::vector<DocType> rows = LiveRows((*snap)->UserDocTypes.get());
    if (models::Status s = SortJTableRows(rows, page.sorting); !s) {
      return http::WriteError(w, s.error());
    }
    return http::WriteJson(w, 200, JTableList(rows, page.start, page.size));
  }
  if (action != "create" && action != "delete" && action != "update") {
    // Nothing to do; say so rather than answering an empty success.
    return http::WriteError(w, models::Error::InvalidArgument("unknown action"));
  }

  // Filled by the create branch inside the change and read by ReplyChange after the update; it
  // stays empty for "update" and "delete", which answer a bare OK.
  std::optional<DocType> created;
  models::AuditLog audit(ActorOf(*caller, r));
  const auto change = [&](models::DataStore& d) -> models::Status {
    if (!portfolio::IsStaff(d, caller->VyID)) return models::Fail(StaffOnly());
    // Runs for all three actions, so an overlong "name" posted with a delete refuses it too. The
    // other fields are read as integers and need no length cap.
    if (models::Status ok = CheckTexts(form, cfg_.limits.name_chars, {"name"}); !ok) return ok;
    if (action == "create") {
      // The ID comes from a counter kept in the data store; if taking it fails, the change ends
      // before a row is added.
      models::Result<int64_t> id = models::TakeId(d.NextTypeID, "next_type_id");
      if (!id) return models::Fail(id.error());
      DocType t;
      t.ID = *id;
      t.GroupNum = IntField(form, "group_num");
      t.CriteriaNum = IntField(form, "criteria_num");
      t.Name = Field(form, "name");
      t.Value = IntField(form, "value");
      t.IsDeleted = 0;
      // A new row has no earlier state, hence the null "before". The event and the list entry must
      // both be made before `t` is moved into `created`.
      audit.Record<DocType>("type.create", "type", std::to_string(t.ID), "", nullptr, &t);
      d.UserDocTypes.mut().push_back(t);
      created = std::move(t);
      return models::Ok();
    }
    const int64_t id = IntField(form, "id");
    // The loop does not stop at a match, so every row with this ID is changed. When none matches,
    // the change still succeeds and the reply is OK.
    for (DocType& t : d.UserDocTypes.mut()) {
      if (t.ID != id) continue;
      // `t` refers to the stored row and is edited in place, so the old state has to be copied
      // first for the audit event.
      const DocType before = t;
      if (action == "delete") {
        // Deletion only sets a flag: the row keeps its ID and values in the store, and LiveRows
        // hides it from the list.
        t.IsDeleted = 1;
      } else {
        // An edit overwrites every editable field; absent ones become 0 or empty.
        t.GroupNum = IntField(form, "group_num");
        t.CriteriaNum = IntField(form, "criteria_num");
        t.Name = Field(form, "name");
        t.Value = IntField(form, "value");
      }
      // The action is "delete" or "update" here, so updating ID 7 records "type.update" on object
      // "7".
      audit.Record("type." + action, "type", std::to_string(id), "", &before, &t);
    }
    return models::Ok();
  };
  models::Status s = store_.Update(change, &audit);
  ReplyChange(w, s, created);
}

// The list is answered before RequireAuth, so anonymous visitors can read it; everything after
// that needs a signed-in caller.
void API::HandleFaqs(http::Response& w, http::Request& r) {
  std::string action = http::Query(r, "action");
  const http::FormMap form = http::PostMap(r);
  // The query wins over the form, and the form over the default: an empty query action with a
  // posted "create" creates an entry, and with neither the list is returned.
  if (action.empty()) action = Field(form, "action");
  if (action.empty()) action = "list";

  if (action == "list") {
    auto snap = store_.Load();
    if (!snap) return http::WriteError(w, snap.error());
    const JTablePage page = JTableParams(r);
    std::vector<Faq> rows = LiveRows((*snap)->Faqs.get());
    if (models::Status s = SortJTableRows(rows, page.sorting); !s) {
      return http::WriteError(w, s.error());
    }
    return http::WriteJson(w, 200, JTableList(rows, page.start, page.size));
  }
  std::optional<models::AuthUser> caller = RequireAuth(w, r);
  if (!caller) return;
  const bool changes = action == "create" || action == "delete" || action == "update";

  std::optional<Faq> created;
  models::AuditLog audit(ActorOf(*caller, r));
  const auto change = [&](models::DataStore& d) -> models::Status {
    if (changes) {
      if (!portfolio::IsStaff(d, caller->VyID)) return models::Fail(StaffOnly());
      if (models::Status ok = CheckTexts(form, cfg_.limits.name_chars, {"name"}); !ok) return ok;
      // An entry's "value" is free text, so it has its own cap, text_chars, apart from the
      // name_chars cap on "name".
      if (models::Status ok = CheckTexts(form, cfg_.limits.text_chars, {"value"}); !ok) return ok;
    }
    if (action == "create") {
      models::Result<int64_t> id = models::TakeId(d.NextFaqID, "next_faq_id");
      if (!id) return models::Fail(id.error());
      Faq f;
      f.ID = *id;
      f.Order = IntField(form, "order");
      f.Name = Field(form, "name");
      f.Value = Field(form, "value");
      f.IsDeleted = 0;
      audit.Record<Faq>("faq.create", "faq", std::to_string(f.ID), "", nullptr, &f);
      // The list receives a copy because `f` is moved into `created` next, for the reply.
      d.Faqs.mut().push_back(f);
      created = std::move(f);
      return models::Ok();
    }
    if (action != "delete" && action != "update") return models::Ok();  // saved unchanged
    const int64_t id = IntField(form, "id");
    for (Faq& f : d.Faqs.mut()) {
      if (f.ID != id) continue;
      const Faq before = f;
      if (action == "delete") {
        f.IsDeleted = 1;
      } else {
        // All three fields are overwritten, so a client must send the whole entry: leaving out
        // "order" resets it to 0, and a missing "name" or "value" becomes empty. IsDeleted is left
        // as it was.
        f.Order = IntField(form, "order");
        f.Name = Field(form, "name");
        f.Value = Field(form, "value");
      }
      audit.Record("faq." + action, "faq", std::to_string(id), "", &before, &f);
    }
    return models::Ok();
  };
  models::Status s = store_.Update(change, &audit);
  ReplyChange(w, s, created);
}

}  // namespace meritbook::httpapi
