/*
 * Turns report rows into JSON in two ways. The rating list keeps its rows inside a custom value
 * that sends them straight to the writer, with no object built per row, while the two statistics
 * build an array of objects. All keep the order of the rows given.
 */
#include "httpapi/rating_reply.h"

#include <utility>

namespace meritbook::httpapi {

namespace json = models::json;

namespace {

void WriteRating(json::Writer& w, const portfolio::RatingRow& r) {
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
  // Placed by hand: a key that is a prefix of another sorts first, so "vy_gt" precedes
  // "vy_gt_name".
  w.Key("vy_gt_name");
  w.String(r.VyGtName);
  w.Key("vy_id");
  w.String(r.VyID);
  w.Key("vy_lvl");
  w.String(r.VyLvl);
  w.EndObject();
}

}  // namespace

json::Value RatingJson(std::vector<portfolio::RatingRow> rows) {
  // The closure owns the rows, so the value outlives this call.
  return json::Value::Custom([rows = std::move(rows)](json::Writer& w) {
    w.BeginArray();
    for (const portfolio::RatingRow& r : rows) WriteRating(w, r);
    w.EndArray();
  });
}

json::Value FacultyStatsJson(std::vector<portfolio::FacultyStat> rows) {
  json::Array a;
  a.reserve(rows.size());
  for (portfolio::FacultyStat& s : rows) {
    a.push_back(
        json::Object{{"count", s.Count}, {"faculty", std::move(s.Faculty)}, {"points", s.Points}});
  }
  return json::Value(std::move(a));
}

json::Value GroupStatsJson(std::vector<portfolio::GroupStat> rows) {
  json::Array a;
  a.reserve(rows.size());
  // Not const, so that the name can be moved out of the row.
  for (portfolio::GroupStat& s : rows) {
    a.push_back(json::Object{{"count", s.Count},
                             {"group_name", std::move(s.GroupName)},
                             {"group_num", s.GroupNum},
                             {"points", s.Points}});
  }
  return json::Value(std::move(a));
}

}  // namespace meritbook::httpapi
