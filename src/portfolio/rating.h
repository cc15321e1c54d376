// rating.h: the student rating list and the point statistics by faculty and by activity
// group, computed over a dataset snapshot.
//
//   portfolio::RatingFilter f = {{"sFac", "8"}, {"sDStart", "2024-01-01"}};
//   std::vector<portfolio::RatingRow> rows = portfolio::FilterStudents(**snap, f);
//
// These counts differ on purpose from the points rule of points.h: a document counts unless
// its IsDeleted is exactly 1, and a type counts even when deleted. Each function costs one
// pass over users, documents and types (no users x documents walk).
//
// Thread-safety: pure functions over a value the caller keeps alive; no lock is taken.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/records.h"

namespace meritbook::portfolio {

// RatingFilter: filter keys ("sLvl", "sFac", "sSForm", "sCurs", "sAType", "sDStart",
// "sDEnd") to values; a missing key reads as the empty text. For every key but the two
// dates, "" and "0" turn the filter off; the dates are off only when empty.
using RatingFilter = std::map<std::string, std::string>;

// RatingRow: one student of the rating list; texts are copied from the user's record.
struct RatingRow {
  std::string VyID;
  std::string VyFio;
  std::string VyLvl;
  std::string VyForm;
  std::string VyFaculty;
  std::string VyCurs;
  std::string VyGt;
  std::string VyGtName;
  int64_t Points = 0;
  friend bool operator==(const RatingRow&, const RatingRow&) = default;
};

// FacultyStat: the rating points summed for one faculty code.
struct FacultyStat {
  std::string Faculty;  // display name, or the code itself when no faculty has it
  int64_t Points = 0;
  int64_t Count = 0;
  friend bool operator==(const FacultyStat&, const FacultyStat&) = default;
};

// GroupStat: points and number of counted documents of one activity group.
struct GroupStat {
  int64_t GroupNum = 0;
  std::string GroupName;
  int64_t Points = 0;
  int64_t Count = 0;
  friend bool operator==(const GroupStat&, const GroupStat&) = default;
};

// FilterStudents lists the published students (IsPublished exactly "1") who pass the
// student filters, each with the sum of the type values of their documents that pass the
// document filters (a type id held by several types takes the last of them; an unknown type
// adds 0). A sum of exactly 0 shows the stored Points instead. With an activity filter
// ("sAType") only students whose sum is above 0 are listed. Ordered by points descending,
// then user id ascending. Cannot fail.
std::vector<RatingRow> FilterStudents(const models::DataStore& d, const RatingFilter& f);

// StatsByFaculty sums the rows of FilterStudents (same filter) by their faculty code:
// points and number of students. Ordered by faculty code (byte order). Cannot fail.
std::vector<FacultyStat> StatsByFaculty(const models::DataStore& d, const RatingFilter& f);

// StatsByGroup gives the seven activity groups in id order, each with the values and the
// number of documents of published students whose type is in that group, without filters.
// A document counts once for every type that carries its type id (deleted types included).
// Cannot fail.
std::vector<GroupStat> StatsByGroup(const models::DataStore& d);

}  // namespace meritbook::portfolio
