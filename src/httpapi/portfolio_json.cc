#include "httpapi/portfolio_json.h"

#include <string>
#include <utility>

#include "models/codec.h"
#include "portfolio/doc_index.h"

namespace meritbook::httpapi {

namespace json = models::json;

namespace {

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
    portfolio::ForEachDocOf(d.UserDocs, vy_id, [&w](const models::UserDoc& doc) {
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
      {"disciplines", SampleDisciplinesJson()},
      {"doc_types", LiveTypesJson(listed)},
      {"docs", LiveDocsJson(listed, id)},
      {"groups", GroupsObject()},
      {"stip", SampleStipendsJson()},
      {"stud", StudInfoJson(portfolio::StudInfo(current, id))},
      {"user", models::ToValue(std::move(user))},
  });
}

// StoredUser: the record of `id` in `d`, or an empty record.
models::User StoredUser(const models::DataStore& d, const std::string& id) {
  if (auto it = d.Users.get().find(id); it != d.Users.get().end()) return it->second;
  return {};
}

}  // namespace

json::Value DictList(std::span<const portfolio::DictEntry> dict) {
  json::Array list;
  for (const portfolio::DictEntry& e : dict) {
    json::Object o;
    o["id"] = e.id;
    o["name"] = e.name;
    list.emplace_back(std::move(o));
  }
  return list;
}

json::Value GroupsObject() {
  json::Object o;
  for (const portfolio::DictEntry& e : portfolio::ActivityGroups()) {
    o[std::to_string(e.id)] = e.name;
  }
  return o;
}

json::Value SampleDisciplinesJson() {
  json::Array out;
  for (const portfolio::SampleDiscipline& d : portfolio::SampleDisciplines()) {
    out.push_back(json::Object{{"discipline", std::string(d.discipline)},
                               {"mark", std::string(d.mark)},
                               {"semester", std::string(d.semester)}});
  }
  return out;
}

json::Value SampleStipendsJson() {
  json::Array out;
  for (const portfolio::SampleStipend& s : portfolio::SampleStipends()) {
    out.push_back(json::Object{{"status", std::string(s.status)}, {"type", std::string(s.type)}});
  }
  return out;
}

json::Value StudInfoJson(const std::vector<portfolio::StudInfoRow>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const portfolio::StudInfoRow& r : rows) {
    out.push_back(json::Object{
        {"f_name", r.FName},
        {"gt_id", r.GtID},
        {"gt_name", r.GtName},
        {"kurs", r.Kurs},
        {"s_fio", r.SFio},
        {"sel_name", r.SelName},
        {"study_form_name", r.StudyFormName},
    });
  }
  return out;
}

models::Result<PortfolioSources> LoadPortfolioSources(storage::Store& store,
                                                      std::string_view vy_id) {
  models::Result<storage::Snapshot> first = store.Load();
  if (!first) return models::Fail(first.error());

  const std::string id(vy_id);
  // A failed save is not the viewer's problem: the view shows what the store holds.
  (void)store.Update([&id](models::DataStore& d) -> models::Status {
    portfolio::RecomputePoints(d, id);
    return models::Ok();
  });

  models::Result<storage::Snapshot> second = store.Load();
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
  portfolio::ForEachDocOf(listed.UserDocs, vy_id, [&n](const models::UserDoc& doc) {
    if (doc.IsDeleted != 0) return;
    n += kPerRecord;
    models::ForEachText(doc, [&n](const std::string& s) { n += s.size(); });
  });
  return n;
}

models::Result<json::Value> PortfolioBundle(storage::Store& store, std::string_view vy_id) {
  models::Result<PortfolioSources> sources = LoadPortfolioSources(store, vy_id);
  if (!sources) return models::Fail(sources.error());
  return PortfolioView(*sources, vy_id);
}

json::Value PortfolioViewOf(const models::DataStore& d, std::string_view vy_id) {
  const std::string id(vy_id);
  models::User user;
  if (auto it = d.Users.get().find(id); it != d.Users.get().end()) {
    user = it->second;
    user.Points = portfolio::PortfolioPoints(d, vy_id);
  }
  return ViewValue(d, d, id, std::move(user));
}

}  // namespace meritbook::httpapi
