// points.h: the points rule and the student-information row.
//
// A user's portfolio is worth the sum of the point values of the live types of the user's
// live documents. `RecomputePoints` stores that sum inside an update; `StudInfo` gives the
// student-information row shown in the portfolio view and by "stud.php".
//
//   models::Status s = store.Update([&](models::DataStore& d) -> models::Status {
//     d.UserDocs.mut().push_back(doc);
//     portfolio::RecomputePoints(d, caller.VyID);
//     return models::Ok();
//   });
//   std::vector<portfolio::StudInfoRow> rows = portfolio::StudInfo(*snap, "900001");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

namespace meritbook::portfolio {

// SaturatingAdd adds point values, stopping at the 64-bit limits instead of wrapping: a
// catalogue with huge values must not turn a large sum negative.
int64_t SaturatingAdd(int64_t a, int64_t b);

// RecomputePoints sets the stored `Points` of user `vy_id` in `d` to the sum of the values
// of the live types (IsDeleted 0; a later type with the same id wins) of the user's live
// documents; a document of a deleted or unknown type adds 0. A user without a record gets
// none. Only touches `d.Users` when the points change, so an unchanged dataset stays
// shared. Cannot fail. Runs inside an update function: takes no lock.
void RecomputePoints(models::DataStore& d, std::string_view vy_id);

// PortfolioPoints gives the sum RecomputePoints stores for user `vy_id`, storing nothing.
// Pure: takes no lock.
int64_t PortfolioPoints(const models::DataStore& d, std::string_view vy_id);

// StudInfoRow: the student-information row; every member is text. Replies write the members
// under the keys f_name, gt_id, gt_name, kurs, s_fio, sel_name and study_form_name.
struct StudInfoRow {
  std::string FName;
  std::string GtID;
  std::string GtName;
  std::string Kurs;
  std::string SFio;
  std::string SelName;
  std::string StudyFormName;
  friend bool operator==(const StudInfoRow&, const StudInfoRow&) = default;
};

// StudInfo gives the student-information rows of user `vy_id`: one row, or none when the
// user has no record. Level, study form and faculty names come from the dictionaries by
// exact code, with the defaults of level 1, form 1 and faculty 8; an empty year of study
// reads "1". Pure: takes no lock.
std::vector<StudInfoRow> StudInfo(const models::DataStore& d, std::string_view vy_id);

}  // namespace meritbook::portfolio
