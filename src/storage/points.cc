#include "storage/points.h"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "models/codec.h"
#include "storage/dictionaries.h"
#include "storage/doc_index.h"

namespace meritbook::storage {

namespace json = models::json;

namespace {

// The faculty named when a user's code matches none: the dictionary's faculty 8.
constexpr int64_t kDefaultFacultyID = 8;

std::string_view DefaultName(std::span<const DictEntry> dict, int64_t id) {
  for (const DictEntry& e : dict) {
    if (e.id == id) return e.name;
  }
  return {};
}

// LiveTypes: the types the view lists, in catalogue order.
std::vector<models::DocType> LiveTypes(const models::DataStore& d) {
  std::vector<models::DocType> doc_types;
  for (const models::DocType& t : d.UserDocTypes.get()) {
    if (t.IsDeleted == 0) doc_types.push_back(t);
  }
  return doc_types;
}

// LiveDocsOf: the user's documents the view lists, in stored order.
std::vector<models::UserDoc> LiveDocsOf(const models::DataStore& d, std::string_view vy_id) {
  std::vector<models::UserDoc> docs;
  ForEachDocOf(d.UserDocs, vy_id, [&](const models::UserDoc& doc) {
    if (doc.IsDeleted == 0) docs.push_back(doc);
  });
  return docs;
}

// ViewValue lays out the view; `d` gives the student-information row.
json::Value ViewValue(std::vector<models::DocType> doc_types, std::vector<models::UserDoc> docs,
                      const models::DataStore& d, const std::string& id, models::User user) {
  return json::Value(json::Object{
      {"disciplines", SampleDisciplines()},
      {"doc_types", models::ToValue(std::move(doc_types))},
      {"docs", models::ToValue(std::move(docs))},
      {"groups", GroupsObject()},
      {"stip", SampleStipends()},
      {"stud", StudInfoJson(StudInfo(d, id))},
      {"user", models::ToValue(std::move(user))},
  });
}

}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t PortfolioPoints(const models::DataStore& d, std::string_view vy_id) {
  std::unordered_map<int64_t, int64_t> value_of;
  for (const models::DocType& t : d.UserDocTypes.get()) {
    if (t.IsDeleted == 0) value_of[t.ID] = t.Value;
  }
  int64_t sum = 0;
  ForEachDocOf(d.UserDocs, vy_id, [&](const models::UserDoc& doc) {
    if (doc.IsDeleted != 0) return;
    auto it = value_of.find(doc.Type);
    if (it != value_of.end()) sum = SaturatingAdd(sum, it->second);
  });
  return sum;
}

void RecomputePoints(models::DataStore& d, std::string_view vy_id) {
  const int64_t sum = PortfolioPoints(d, vy_id);
  const std::string id(vy_id);
  const models::UserMap& users = d.Users.get();
  auto it = users.find(id);
  if (it == users.end() || it->second.Points == sum) return;
  // `it` may point into the map that mut() is about to replace: look the record up again.
  d.Users.mut()[id].Points = sum;
}

std::vector<StudInfoRow> StudInfo(const models::DataStore& d, std::string_view vy_id) {
  const models::UserMap& users = d.Users.get();
  auto it = users.find(std::string(vy_id));
  if (it == users.end()) return {};
  const models::User& u = it->second;
  StudInfoRow row;
  row.s_fio = u.VyFio;
  row.sel_name = DictName(EducationLevels(), u.VyLvl, DefaultName(EducationLevels(), 1));
  row.study_form_name = DictName(StudyForms(), u.VyForm, DefaultName(StudyForms(), 1));
  row.f_name = DictName(Faculties(), u.VyFaculty, DefaultName(Faculties(), kDefaultFacultyID));
  row.kurs = u.VyCurs.empty() ? "1" : u.VyCurs;
  row.gt_id = u.VyGt;
  row.gt_name = u.VyGtName;
  return {std::move(row)};
}

json::Value StudInfoJson(const std::vector<StudInfoRow>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const StudInfoRow& r : rows) {
    out.push_back(json::Object{
        {"f_name", r.f_name},
        {"gt_id", r.gt_id},
        {"gt_name", r.gt_name},
        {"kurs", r.kurs},
        {"s_fio", r.s_fio},
        {"sel_name", r.sel_name},
        {"study_form_name", r.study_form_name},
    });
  }
  return out;
}

models::Result<json::Value> PortfolioBundle(Store& store, std::string_view vy_id) {
  models::Result<Snapshot> first = store.Load();
  if (!first) return models::Fail(first.error());

  // Types and documents come from the first snapshot, before the points are stored.
  std::vector<models::DocType> doc_types = LiveTypes(**first);
  std::vector<models::UserDoc> docs = LiveDocsOf(**first, vy_id);
  first->reset();

  const std::string id(vy_id);
  // A failed save is not the viewer's problem: the view shows what the store holds.
  (void)store.Update([&id](models::DataStore& d) -> models::Status {
    RecomputePoints(d, id);
    return models::Ok();
  });

  models::Result<Snapshot> second = store.Load();
  if (!second) return models::Fail(second.error());
  const models::DataStore& d = **second;
  models::User user;
  if (auto it = d.Users.get().find(id); it != d.Users.get().end()) user = it->second;
  return ViewValue(std::move(doc_types), std::move(docs), d, id, std::move(user));
}

json::Value PortfolioViewOf(const models::DataStore& d, std::string_view vy_id) {
  const std::string id(vy_id);
  models::User user;
  if (auto it = d.Users.get().find(id); it != d.Users.get().end()) {
    user = it->second;
    user.Points = PortfolioPoints(d, vy_id);
  }
  return ViewValue(LiveTypes(d), LiveDocsOf(d, vy_id), d, id, std::move(user));
}

}  // namespace meritbook::storage
