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

// LiveTypesJson writes the types the view lists, in catalogue order, straight from `d`.
json::Value LiveTypesJson(const models::DataStore& d) {
  return json::Value::Custom([&d](json::Writer& w) {
    w.BeginArray();
    for (const models::DocType& t : d.UserDocTypes.get()) {
      if (t.IsDeleted == 0) models::WriteRecord(w, t);
    }
    w.EndArray();
  });
}

// LiveDocsJson writes the user's documents the view lists, in stored order, straight from
// `d`: a portfolio of thousands of long documents is never copied on its way to the reply.
json::Value LiveDocsJson(const models::DataStore& d, const std::string& vy_id) {
  return json::Value::Custom([&d, vy_id](json::Writer& w) {
    w.BeginArray();
    ForEachDocOf(d.UserDocs, vy_id, [&w](const models::UserDoc& doc) {
      if (doc.IsDeleted == 0) models::WriteRecord(w, doc);
    });
    w.EndArray();
  });
}

// ViewValue lays out the view: types and documents from `listed`, the student-information row
// from `current`. The value reads both datasets as it is written: they must outlive it.
json::Value ViewValue(const models::DataStore& listed, const models::DataStore& current,
                      const std::string& id, models::User user) {
  return json::Value(json::Object{
      {"disciplines", SampleDisciplines()},
      {"doc_types", LiveTypesJson(listed)},
      {"docs", LiveDocsJson(listed, id)},
      {"groups", GroupsObject()},
      {"stip", SampleStipends()},
      {"stud", StudInfoJson(StudInfo(current, id))},
      {"user", models::ToValue(std::move(user))},
  });
}

// StoredUser: the record of `id` in `d`, or an empty record.
models::User StoredUser(const models::DataStore& d, const std::string& id) {
  if (auto it = d.Users.get().find(id); it != d.Users.get().end()) return it->second;
  return {};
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

models::Result<PortfolioSources> LoadPortfolioSources(Store& store, std::string_view vy_id) {
  models::Result<Snapshot> first = store.Load();
  if (!first) return models::Fail(first.error());

  const std::string id(vy_id);
  // A failed save is not the viewer's problem: the view shows what the store holds.
  (void)store.Update([&id](models::DataStore& d) -> models::Status {
    RecomputePoints(d, id);
    return models::Ok();
  });

  models::Result<Snapshot> second = store.Load();
  if (!second) return models::Fail(second.error());
  return PortfolioSources{std::move(*first), std::move(*second)};
}

json::Value PortfolioView(const PortfolioSources& sources, std::string_view vy_id) {
  const std::string id(vy_id);
  // The value keeps its datasets alive for as long as it lives.
  return json::Value::Custom([sources, view = ViewValue(*sources.listed, *sources.current, id,
                                                        StoredUser(*sources.current, id))](
                                 json::Writer& w) { view.WriteTo(w); });
}

uint64_t PortfolioViewSizeHint(const models::DataStore& listed, std::string_view vy_id) {
  // The fixed members and the user's record take a few KiB; a type or a document adds its
  // texts, its numbers and its keys. Texts that need escapes make the view somewhat larger.
  constexpr uint64_t kFixed = 16 << 10;
  constexpr uint64_t kPerRecord = 128;
  uint64_t n = kFixed;
  for (const models::DocType& t : listed.UserDocTypes.get()) {
    if (t.IsDeleted == 0) n += kPerRecord + t.Name.size();
  }
  ForEachDocOf(listed.UserDocs, vy_id, [&n](const models::UserDoc& doc) {
    if (doc.IsDeleted != 0) return;
    n += kPerRecord;
    models::ForEachText(doc, [&n](const std::string& s) { n += s.size(); });
  });
  return n;
}

models::Result<json::Value> PortfolioBundle(Store& store, std::string_view vy_id) {
  models::Result<PortfolioSources> sources = LoadPortfolioSources(store, vy_id);
  if (!sources) return models::Fail(sources.error());
  return PortfolioView(*sources, vy_id);
}

json::Value PortfolioViewOf(const models::DataStore& d, std::string_view vy_id) {
  const std::string id(vy_id);
  models::User user;
  if (auto it = d.Users.get().find(id); it != d.Users.get().end()) {
    user = it->second;
    user.Points = PortfolioPoints(d, vy_id);
  }
  return ViewValue(d, d, id, std::move(user));
}

}  // namespace meritbook::storage
