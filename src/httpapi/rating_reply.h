// rating_reply.h: the rows of the rating list and of the point statistics as reply JSON.
//
//   std::vector<portfolio::RatingRow> rows = portfolio::FilterStudents(**snap, filter);
//   http::WriteJson(w, 200, RatingJson(std::move(rows)));
//
// Lists of objects with sorted keys, "[]" when empty.
// Rating row: "points", "vy_curs", "vy_faculty", "vy_fio", "vy_form", "vy_gt",
// "vy_gt_name", "vy_id", "vy_lvl". Faculty row: "count", "faculty", "points".
// Group row: "count", "group_name", "group_num", "points".
#pragma once

#include <vector>

#include "models/json.h"
#include "portfolio/rating.h"

namespace meritbook::httpapi {

models::json::Value RatingJson(std::vector<portfolio::RatingRow> rows);
models::json::Value FacultyStatsJson(std::vector<portfolio::FacultyStat> rows);
models::json::Value GroupStatsJson(std::vector<portfolio::GroupStat> rows);

}  // namespace meritbook::httpapi
