#include "portfolio/points.h"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "portfolio/dictionaries.h"
#include "portfolio/doc_index.h"

namespace meritbook::portfolio {

namespace {

// The faculty named when a user's code matches none: the dictionary's faculty 8.
constexpr int64_t kDefaultFacultyID = 8;

std::string_view DefaultName(std::span<const DictEntry> dict, int64_t id) {
  for (const DictEntry& e : dict) {
    if (e.id == id) return e.name;
  }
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
  // From each chunk's counts of the user's live documents by type. When not even the sum
  // of the values' magnitudes passes the 64-bit range, no partial sum does, in any order:
  // the exact sum is the answer. Otherwise the documents are added one by one in list
  // order, each sum saturating, as the rule says.
  __int128 exact = 0;
  __int128 magnitude = 0;
  ForEachLiveTypeCountOf(d.UserDocs, vy_id, [&](int64_t type, uint32_t n) {
    auto it = value_of.find(type);
    if (it == value_of.end()) return;
    const __int128 v = it->second;
    exact += v * n;
    magnitude += (v < 0 ? -v : v) * n;
  });
  if (magnitude <= std::numeric_limits<int64_t>::max()) return static_cast<int64_t>(exact);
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
  row.SFio = u.VyFio;
  row.SelName = DictName(EducationLevels(), u.VyLvl, DefaultName(EducationLevels(), 1));
  row.StudyFormName = DictName(StudyForms(), u.VyForm, DefaultName(StudyForms(), 1));
  row.FName = DictName(Faculties(), u.VyFaculty, DefaultName(Faculties(), kDefaultFacultyID));
  row.Kurs = u.VyCurs.empty() ? "1" : u.VyCurs;
  row.GtID = u.VyGt;
  row.GtName = u.VyGtName;
  return {std::move(row)};
}

}  // namespace meritbook::portfolio
