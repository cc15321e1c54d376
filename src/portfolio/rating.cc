#include "portfolio/rating.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "portfolio/dictionaries.h"
#include "portfolio/points.h"

namespace meritbook::portfolio {

namespace {

using models::DataStore;
using models::DocType;
using models::User;
using models::UserDoc;

std::string_view Get(const RatingFilter& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string_view() : std::string_view(it->second);
}

// An attribute filter holding "" or "0" is off.
bool Active(std::string_view v) { return !v.empty() && v != "0"; }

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

// TextIndex maps texts (user ids) to a 64-bit counter each, in one open-addressed table of
// fixed size. Short keys live inside their slot, so a lookup and the update of its counter
// usually touch one cache line instead of the user records scattered over the heap; with
// 200,000 lookups per call that is most of the cost.
class TextIndex {
 public:
  explicit TextIndex(size_t expected) {
    size_t cap = 16;
    while (cap < expected + expected / 2) cap *= 2;
    slots_.assign(cap, Slot{});
  }

  // Insert adds `key` with a counter of 0 if it is new; gives the key's counter. The
  // counter stays where it is for the index's lifetime (the table never grows).
  // REQUIRES: fewer than `expected` distinct keys.
  int64_t& Insert(std::string_view key) {
    Slot& s = slots_[Probe(key)];
    if (s.len == kEmpty) {
      s.len = static_cast<uint32_t>(key.size());
      if (key.size() <= kInline) {
        std::memcpy(s.text, key.data(), key.size());
      } else {
        s.long_key = static_cast<uint32_t>(long_keys_.size());
        long_keys_.emplace_back(key);
      }
    }
    return s.count;
  }

  // Find gives the counter of `key`, or nullptr.
  int64_t* Find(std::string_view key) {
    Slot& s = slots_[Probe(key)];
    return s.len == kEmpty ? nullptr : &s.count;
  }

 private:
  static constexpr size_t kInline = 12;
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    int64_t count = 0;
    uint32_t len = kEmpty;
    union {
      char text[kInline];  // the key, when it fits
      uint32_t long_key;   // else its index in long_keys_
    };
  };

  bool Holds(const Slot& s, std::string_view key) const {
    if (s.len != key.size()) return false;
    if (key.size() <= kInline) return std::memcmp(s.text, key.data(), key.size()) == 0;
    return long_keys_[s.long_key] == key;
  }

  // Probe finds the slot of `key`, or the empty slot where it would go (the table is kept
  // at most two-thirds full, so one exists).
  size_t Probe(std::string_view key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.len == kEmpty || Holds(s, key)) return i;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string> long_keys_;
};

// What the rating needs of a type: its value, and whether its group passes "sAType".
struct TypeInfo {
  int64_t value = 0;
  bool group_matches = false;
};

// Ranked: one listed student with the points of the rating list.
struct Ranked {
  int64_t points;
  const User* user;
};

// RankStudents computes the rating list without copying any text; `sorted` orders it by
// points descending, then user id ascending, keeping map order among equals.
std::vector<Ranked> RankStudents(const DataStore& d, const RatingFilter& f, bool sorted) {
  const Criteria c(f);
  const bool by_group = Active(c.atype);

  // Type id -> info; a later type with the same id replaces an earlier one.
  std::unordered_map<int64_t, TypeInfo> types;
  const std::vector<DocType>& type_list = d.UserDocTypes.get();
  types.reserve(type_list.size());
  for (const DocType& t : type_list) {
    types[t.ID] = TypeInfo{t.Value, by_group && std::to_string(t.GroupNum) == c.atype};
  }

  // The candidates in map order, each pointing at the sum kept for its VyID. Records whose
  // VyID fields coincide share that sum, as a walk over the documents per user would give
  // each of them the same total.
  struct Candidate {
    const User* user;
    const int64_t* sum;
  };
  std::vector<const User*> admitted;
  for (const auto& [key, u] : d.Users.get()) {
    if (Published(u) && c.Admits(u)) admitted.push_back(&u);
  }
  TextIndex sums(admitted.size());
  std::vector<Candidate> cands;
  cands.reserve(admitted.size());
  for (const User* u : admitted) cands.push_back(Candidate{u, &sums.Insert(u->VyID)});

  if (!cands.empty()) {
    for (const UserDoc& doc : d.UserDocs.get()) {
      if (doc.IsDeleted == 1) continue;
      int64_t* sum = sums.Find(doc.VyID);
      if (sum == nullptr) continue;
      auto t = types.find(doc.Type);
      // An unknown type has group 0, which no active "sAType" equals.
      if (by_group && (t == types.end() || !t->second.group_matches)) continue;
      if (!c.DateIn(doc.Date)) continue;
      if (t == types.end()) continue;
      *sum = SaturatingAdd(*sum, t->second.value);
    }
  }

  std::vector<Ranked> ranked;
  ranked.reserve(cands.size());
  for (const Candidate& cand : cands) {
    const int64_t sum = *cand.sum;
    if (by_group && sum <= 0) continue;
    ranked.push_back(Ranked{sum == 0 ? cand.user->Points : sum, cand.user});
  }
  if (sorted) {
    // Stable, so records sharing a VyID and points keep their map order: deterministic.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.points != b.points) return a.points > b.points;
      return a.user->VyID < b.user->VyID;
    });
  }
  return ranked;
}

}  // namespace

std::vector<RatingRow> FilterStudents(const DataStore& d, const RatingFilter& f) {
  const std::vector<Ranked> ranked = RankStudents(d, f, true);
  std::vector<RatingRow> rows;
  rows.reserve(ranked.size());
  for (const Ranked& r : ranked) {
    const User& u = *r.user;
    rows.push_back(RatingRow{u.VyID, u.VyFio, u.VyLvl, u.VyForm, u.VyFaculty, u.VyCurs, u.VyGt,
                             u.VyGtName, r.points});
  }
  return rows;
}

std::vector<FacultyStat> StatsByFaculty(const DataStore& d, const RatingFilter& f) {
  // Keyed by code, so the rows come out in a fixed order.
  std::map<std::string_view, FacultyStat> by_code;
  for (const Ranked& r : RankStudents(d, f, false)) {
    const std::string& code = r.user->VyFaculty;
    auto [it, fresh] = by_code.try_emplace(code);
    FacultyStat& s = it->second;
    if (fresh) s.Faculty = std::string(DictName(Faculties(), code, code));
    s.Points = SaturatingAdd(s.Points, r.points);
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
      pg[g].points = SaturatingAdd(pg[g].points, t.Value);
      pg[g].count += 1;
    }
  }

  // Owners are looked up by their key in Users.
  TextIndex published(d.Users.get().size());
  for (const auto& [key, u] : d.Users.get()) {
    if (Published(u)) published.Insert(key);
  }

  PerGroup total(groups.size());
  if (!by_type.empty()) {
    for (const UserDoc& doc : d.UserDocs.get()) {
      if (doc.IsDeleted == 1) continue;
      auto t = by_type.find(doc.Type);
      if (t == by_type.end() || published.Find(doc.VyID) == nullptr) continue;
      for (size_t g = 0; g < groups.size(); ++g) {
        total[g].points = SaturatingAdd(total[g].points, t->second[g].points);
        total[g].count = SaturatingAdd(total[g].count, t->second[g].count);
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

}  // namespace meritbook::portfolio
