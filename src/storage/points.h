// points.h: the points rule and the portfolio view.
//
// A user's portfolio is worth the sum of the point values of the live types of the user's
// live documents. `RecomputePoints` stores that sum inside an update; `PortfolioBundle`
// builds the whole portfolio view of one user (and stores the points on the way);
// `StudInfo` gives the student-information row shown inside it and by "stud.php".
//
//   models::Status s = store.Update([&](models::DataStore& d) -> models::Status {
//     d.UserDocs.mut().push_back(doc);
//     storage::RecomputePoints(d, caller.VyID);
//     return models::Ok();
//   });
//   models::Result<json::Value> bundle = storage::PortfolioBundle(store, "900001");
//   std::string reply = json::Render(*bundle, json::kReply);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/json.h"
#include "models/records.h"
#include "storage/store.h"

namespace meritbook::storage {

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

// StudInfoRow: the student-information row; every member is text.
struct StudInfoRow {
  std::string f_name;
  std::string gt_id;
  std::string gt_name;
  std::string kurs;
  std::string s_fio;
  std::string sel_name;
  std::string study_form_name;
  friend bool operator==(const StudInfoRow&, const StudInfoRow&) = default;
};

// StudInfo gives the student-information rows of user `vy_id`: one row, or none when the
// user has no record. Level, study form and faculty names come from the dictionaries by
// exact code, with the defaults of level 1, form 1 and faculty 8; an empty year of study
// reads "1". Pure: takes no lock.
std::vector<StudInfoRow> StudInfo(const models::DataStore& d, std::string_view vy_id);

// StudInfoJson renders rows as a JSON list of objects with sorted keys ("[]" when empty).
models::json::Value StudInfoJson(const std::vector<StudInfoRow>& rows);

// PortfolioSources: the two datasets a portfolio view is built from. The types and the
// documents come from `listed`, taken before the points were stored; the user's record and
// student-information row from `current`, taken after. Both are the same snapshot when storing
// the points changed nothing and nobody else wrote in between.
struct PortfolioSources {
  Snapshot listed;
  Snapshot current;
};

// LoadPortfolioSources takes a snapshot, recomputes and stores the points of user `vy_id`
// (a failed save is ignored) and takes a second snapshot. Errors: the dataset cannot be
// loaded. Takes the store's lock three times (load, update, load), holding it across none of
// the gaps; must not be called from an update function.
models::Result<PortfolioSources> LoadPortfolioSources(Store& store, std::string_view vy_id);

// PortfolioView gives the portfolio view of user `vy_id` from `sources`: an object with
// "disciplines", "doc_types" (live types), "docs" (the user's live documents), "groups",
// "stip", "stud" and "user" (the stored record, or an empty record). Lists are never null.
// The value writes the documents straight from the snapshots it holds, copying none of them.
// Pure: takes no lock.
models::json::Value PortfolioView(const PortfolioSources& sources, std::string_view vy_id);

// PortfolioViewSizeHint estimates the bytes of the rendered view of `vy_id` whose documents
// come from `listed`, for a buffer that then seldom grows. Pure: takes no lock.
uint64_t PortfolioViewSizeHint(const models::DataStore& listed, std::string_view vy_id);

// PortfolioBundle is PortfolioView of LoadPortfolioSources: the portfolio view, after the
// user's points were recomputed and stored. Errors and locking: those of LoadPortfolioSources.
models::Result<models::json::Value> PortfolioBundle(Store& store, std::string_view vy_id);

// PortfolioViewOf builds from the one snapshot `d` the view PortfolioBundle gives for `vy_id`,
// the user's points computed as RecomputePoints would store them but not stored: a reader
// that must leave the data file alone sees what the view shows. The value reads `d` as it is
// written: render it while `d` lives. Pure: takes no lock.
models::json::Value PortfolioViewOf(const models::DataStore& d, std::string_view vy_id);

}  // namespace meritbook::storage
