// portfolio_json.h: the replies built from the portfolio rules: the portfolio view of one
// user, the student-information rows and the reference dictionaries.
//
//   models::Result<json::Value> bundle = httpapi::PortfolioBundle(store, "900001");
//   std::string reply = json::Render(*bundle, json::kReply);
//
// Thread-safety: every function may be called from any thread; only LoadPortfolioSources and
// PortfolioBundle take the store's lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/json.h"
#include "models/records.h"
#include "portfolio/dictionaries.h"
#include "portfolio/points.h"
#include "storage/store.h"

namespace meritbook::httpapi {

// DictList renders a dictionary as a list of {"id": number, "name": text}.
models::json::Value DictList(std::span<const portfolio::DictEntry> dict);
// GroupsObject renders the activity groups as {"1": name, ..., "7": name}.
models::json::Value GroupsObject();
// SampleDisciplinesJson: 3 objects with "discipline", "mark", "semester" (all text).
models::json::Value SampleDisciplinesJson();
// SampleStipendsJson: 2 objects with "type" and "status".
models::json::Value SampleStipendsJson();

// StudInfoJson renders rows as a JSON list of objects with sorted keys ("[]" when empty).
models::json::Value StudInfoJson(const std::vector<portfolio::StudInfoRow>& rows);

// PortfolioSources: the two datasets a portfolio view is built from. The types and the
// documents come from `listed`, taken before the points were stored; the user's record and
// student-information row from `current`, taken after. Both are the same snapshot when storing
// the points changed nothing and nobody else wrote in between.
struct PortfolioSources {
  storage::Snapshot listed;
  storage::Snapshot current;
};

// LoadPortfolioSources takes a snapshot, recomputes and stores the points of user `vy_id`
// (a failed save is ignored) and takes a second snapshot. Errors: the dataset cannot be
// loaded. Takes the store's lock three times (load, update, load), holding it across none of
// the gaps; must not be called from an update function.
models::Result<PortfolioSources> LoadPortfolioSources(storage::Store& store,
                                                      std::string_view vy_id);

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
models::Result<models::json::Value> PortfolioBundle(storage::Store& store, std::string_view vy_id);

// PortfolioViewOf builds from the one snapshot `d` the view PortfolioBundle gives for `vy_id`,
// the user's points computed as RecomputePoints would store them but not stored: a reader
// that must leave the data file alone sees what the view shows. The value reads `d` as it is
// written: render it while `d` lives. Pure: takes no lock.
models::json::Value PortfolioViewOf(const models::DataStore& d, std::string_view vy_id);

}  // namespace meritbook::httpapi
