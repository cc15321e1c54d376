#include "storage/rating.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "storage/dictionaries.h"

namespace meritbook::storage {

namespace {

namespace json = models::json;
using models::DataStore;
using models::DocType;
using models::User;
using models::UserDoc;

// Sums wrap instead of being undefined when a hostile data file holds huge values.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

std::string_view Get(const RatingFilter& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string_view() : std::string_view(it->second);
}

// An attribute filter holding "" or "0" is off.
bool Active(std::string_view v) { return !v.empty() && v != "0"; }

std::string Decimal(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

bool Published(const User& u) { return u.IsPublished == "1"; }

// The filter with its keys read once.
struct Criteria {
  std::string_view lvl, fac, form, curs, atype, dstart, dend;

  explicit Criteria(const RatingFilter& f)
      : lvl(Get(f, "sLvl")),
        fac(Get(f, "sFac")),
        form(Get(f, "sSForm")),
        curs(Get(f, "sCurs")),
        atype(Get(f, "sAType")),
        dstart(Get(f, "sDStart")),
        dend(Get(f, "sDEnd")) {}

  bool Admits(const User& u) const {
    if (Active(lvl) && u.VyLvl != lvl) return false;
    if (Active(fac) && u.VyFaculty != fac) return false;
    if (Active(form) && u.VyForm != form) return false;
    if (Active(curs) && u.VyCurs != curs) return false;
    return true;
  }

  // Date bounds are inclusive byte-wise text comparisons (std::string compares as unsigned
  // bytes).
  bool DateIn(const std::string& date) const {
    if (!dstart.empty() && date < dstart) return false;
    if (!dend.empty() && date > dend) return false;
    return true;
  }
};

// What the rating needs of a type: its value, and whether its group passes "sAType".
struct TypeInfo {
  int64_t value = 0;
  bool group_matches = false;
};

void WriteRating(json::Writer& w, const RatingRow& r) {
  // Keys in ascending byte order, as every string-keyed map in a reply.
  w.BeginObject();
  w.Key("points");
  w.Int(r.Points);
  w.Key("vy_curs");
  w.String(r.VyCurs);
  w.Key("vy_faculty");
  w.String(r.VyFaculty);
  w.Key("vy_fio");
  w.String(r.VyFio);
  w.Key("vy_form");
  w.String(r.VyForm);
  w.Key("vy_gt");
  w.String(r.VyGt);
  w.Key("vy_gt_name");
  w.String(r.VyGtName);
  w.Key("vy_id");
  w.String(r.VyID);
  w.Key("vy_lvl");
  w.String(r.VyLvl);
  w.EndObject();
}

}  // namespace

std::vector<RatingRow> FilterStudents(const DataStore& d, const RatingFilter& f) {
  const Criteria c(f);
  const bool by_group = Active(c.atype);

  // Type id -> info; a later type with the same id replaces an earlier one.
  std::unordered_map<int64_t, TypeInfo> types;
  const std::vector<DocType>& type_list = d.UserDocTypes.get();
  types.reserve(type_list.size());
  for (const DocType& t : type_list) {
    types[t.ID] = TypeInfo{t.Value, by_group && Decimal(t.GroupNum) == c.atype};
  }

  // The candidates in map order, and an index from their VyID to them. Records whose VyID
  // fields coincide are chained, so each one sums the documents of that id, as a walk over
  // the documents per user would.
  struct Candidate {
    const User* user;
    int64_t sum = 0;
    int32_t next = -1;  // next candidate with the same VyID
  };
  std::vector<Candidate> cands;
  std::unordered_map<std::string_view, int32_t> by_id;
  for (const auto& [key, u] : d.Users.get()) {
    if (!Published(u) || !c.Admits(u)) continue;
    cands.push_back(Candidate{&u});
  }
  by_id.reserve(cands.size());
  for (int32_t i = static_cast<int32_t>(cands.size()) - 1; i >= 0; --i) {
    auto [it, fresh] = by_id.try_emplace(cands[i].user->VyID, i);
    if (!fresh) {
      cands[i].next = it->second;
      it->second = i;
    }
  }

  if (!cands.empty()) {
    for (const UserDoc& doc : d.UserDocs.get()) {
      if (doc.IsDeleted == 1) continue;
      auto owner = by_id.find(doc.VyID);
      if (owner == by_id.end()) continue;
      auto t = types.find(doc.Type);
      // An unknown type has group 0, which no active "sAType" equals.
      if (by_group && (t == types.end() || !t->second.group_matches)) continue;
      if (!c.DateIn(doc.Date)) continue;
      if (t == types.end()) continue;
      for (int32_t i = owner->second; i >= 0; i = cands[i].next) {
        cands[i].sum = WrapAdd(cands[i].sum, t->second.value);
      }
    }
  }

  std::vector<RatingRow> rows;
  rows.reserve(cands.size());
  for (const Candidate& cand : cands) {
    if (by_group && cand.sum <= 0) continue;
    const User& u = *cand.user;
    rows.push_back(RatingRow{u.VyID, u.VyFio, u.VyLvl, u.VyForm, u.VyFaculty, u.VyCurs, u.VyGt,
                             u.VyGtName, cand.sum == 0 ? u.Points : cand.sum});
  }
  // Stable, so records sharing a VyID and points keep their map order: fully deterministic.
  std::stable_sort(rows.begin(), rows.end(), [](const RatingRow& a, const RatingRow& b) {
    if (a.Points != b.Points) return a.Points > b.Points;
    return a.VyID < b.VyID;
  });
  return rows;
}

std::vector<FacultyStat> StatsByFaculty(const DataStore& d, const RatingFilter& f) {
  std::map<std::string, FacultyStat> by_code;
  for (const RatingRow& r : FilterStudents(d, f)) {
    auto [it, fresh] = by_code.try_emplace(r.VyFaculty);
    FacultyStat& s = it->second;
    if (fresh) s.Faculty = std::string(DictName(Faculties(), r.VyFaculty, r.VyFaculty));
    s.Points = WrapAdd(s.Points, r.Points);
    s.Count += 1;
  }
  std::vector<FacultyStat> out;
  out.reserve(by_code.size());
  for (auto& [code, s] : by_code) out.push_back(std::move(s));
  return out;
}

std::vector<GroupStat> StatsByGroup(const DataStore& d) {
  const auto groups = ActivityGroups();
  struct Acc {
    int64_t points = 0;
    int64_t count = 0;
  };
  using PerGroup = std::vector<Acc>;  // one entry per dictionary group

  // Type id -> what one document of that id adds to each group: every type carrying the
  // id counts, deleted ones too.
  std::unordered_map<int64_t, PerGroup> by_type;
  for (const DocType& t : d.UserDocTypes.get()) {
    for (size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].id != t.GroupNum) continue;
      PerGroup& pg = by_type[t.ID];
      pg.resize(groups.size());
      pg[g].points = WrapAdd(pg[g].points, t.Value);
      pg[g].count += 1;
    }
  }

  // Owners are looked up by their key in Users.
  std::unordered_set<std::string_view> published;
  for (const auto& [key, u] : d.Users.get()) {
    if (Published(u)) published.insert(key);
  }

  PerGroup total(groups.size());
  if (!by_type.empty() && !published.empty()) {
    for (const UserDoc& doc : d.UserDocs.get()) {
      if (doc.IsDeleted == 1) continue;
      auto t = by_type.find(doc.Type);
      if (t == by_type.end() || !published.contains(doc.VyID)) continue;
      for (size_t g = 0; g < groups.size(); ++g) {
        total[g].points = WrapAdd(total[g].points, t->second[g].points);
        total[g].count = WrapAdd(total[g].count, t->second[g].count);
      }
    }
  }

  std::vector<GroupStat> out;
  out.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    out.push_back(
        GroupStat{groups[g].id, std::string(groups[g].name), total[g].points, total[g].count});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const GroupStat& a, const GroupStat& b) { return a.GroupNum < b.GroupNum; });
  return out;
}

json::Value RatingJson(std::vector<RatingRow> rows) {
  return json::Value::Custom([rows = std::move(rows)](json::Writer& w) {
    w.BeginArray();
    for (const RatingRow& r : rows) WriteRating(w, r);
    w.EndArray();
  });
}

json::Value FacultyStatsJson(std::vector<FacultyStat> rows) {
  json::Array a;
  a.reserve(rows.size());
  for (FacultyStat& s : rows) {
    a.push_back(
        json::Object{{"count", s.Count}, {"faculty", std::move(s.Faculty)}, {"points", s.Points}});
  }
  return json::Value(std::move(a));
}

json::Value GroupStatsJson(std::vector<GroupStat> rows) {
  json::Array a;
  a.reserve(rows.size());
  for (GroupStat& s : rows) {
    a.push_back(json::Object{{"count", s.Count},
                             {"group_name", std::move(s.GroupName)},
                             {"group_num", s.GroupNum},
                             {"points", s.Points}});
  }
  return json::Value(std::move(a));
}

}  // namespace meritbook::storage
