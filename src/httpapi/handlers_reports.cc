// The report endpoints (rating list and statistics) and the "/portfolio/" reference scripts.
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/portfolio_json.h"
#include "httpapi/rating_export.h"
#include "httpapi/rating_reply.h"
#include "portfolio/dictionaries.h"
#include "portfolio/points.h"
#include "portfolio/rating.h"
#include "portfolio/roles.h"

namespace meritbook::httpapi {

namespace {

// The demo student whose information "stud.php" shows when no "ID" is given.
constexpr char kDefaultStudent[] = "900001";

// RatingReply gives the rating list of `snap` under `filter`, rendered. The list is a pure
// function of the two and costs a pass over every document, so the rendering of the latest
// dataset and filter is kept and shared by the requests that ask for the same (and by their
// replies, which can be megabytes); a changed dataset (or another filter) renders anew.
// Concurrent requests wait for one rendering rather than each making their own. The gzip form
// travels with the rendering, so it too is made once per rendering, not once per reply.
std::shared_ptr<const http::SharedGzip> RatingReply(const storage::Snapshot& snap,
                                                    const http::FormMap& filter) {
  static std::mutex mu;
  static std::weak_ptr<const models::DataStore> data;  // not kept alive by the cache
  static http::FormMap last_filter;
  static std::shared_ptr<const http::SharedGzip> rendered;
  std::lock_guard lock(mu);
  if (rendered == nullptr || data.lock() != snap || last_filter != filter) {
    rendered = nullptr;  // freed before the next one is made
    std::string body =
        json::Render(RatingJson(portfolio::FilterStudents(*snap, filter)), json::kReply);
    body.push_back('\n');
    rendered = std::make_shared<const http::SharedGzip>(
        std::make_shared<const std::string>(std::move(body)));
    data = snap;
    last_filter = filter;
  }
  return rendered;
}

json::Value LdapCheck() {
  return json::Array{
      json::Object{{"code", "0"}, {"faculty", "0"}, {"system_admin", "0"}, {"tutor", "0"}}};
}

}  // namespace

void API::HandleRatingList(http::Response& w, http::Request& r) {
  if (!RequireAuth(w, r)) return;
  const http::FormMap filter = http::PostMap(r);  // body fields only: the query is not a filter
  auto format = RequestedExportFormat(r, filter);
  if (!format) return http::WriteError(w, format.error());
  auto snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  if (*format) {
    return WriteExport(w, RatingTable(portfolio::FilterStudents(**snap, filter)), **format,
                       std::time(nullptr));
  }
  http::WriteSharedJson(w, 200, RatingReply(*snap, filter));
}

void API::HandleFacultyStats(http::Response& w, http::Request& r) {
  if (!RequireAuth(w, r)) return;
  const http::FormMap filter = http::PostMap(r);
  auto format = RequestedExportFormat(r, filter);
  if (!format) return http::WriteError(w, format.error());
  auto snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  if (*format) {
    return WriteExport(w, FacultyStatsTable(portfolio::StatsByFaculty(**snap, filter)), **format,
                       std::time(nullptr));
  }
  http::WriteJson(w, 200, FacultyStatsJson(portfolio::StatsByFaculty(**snap, filter)));
}

void API::HandleGroupStats(http::Response& w, http::Request& r) {
  if (!RequireAuth(w, r)) return;
  auto format = RequestedExportFormat(r, http::PostMap(r));  // the only field read here
  if (!format) return http::WriteError(w, format.error());
  auto snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  if (*format) {
    return WriteExport(w, GroupStatsTable(portfolio::StatsByGroup(**snap)), **format,
                       std::time(nullptr));
  }
  http::WriteJson(w, 200, GroupStatsJson(portfolio::StatsByGroup(**snap)));
}

void API::HandleReferenceScript(http::Response& w, http::Request& r, const std::string& name) {
  // "ID" of "stip.php" and "disciplines.php" is accepted but the lists are the same for all.
  if (name == "stip.php") return http::WriteJson(w, 200, SampleStipendsJson());
  if (name == "disciplines.php") return http::WriteJson(w, 200, SampleDisciplinesJson());
  if (name == "faculty.php") return http::WriteJson(w, 200, DictList(portfolio::Faculties()));
  if (name == "educ_lvl.php") {
    return http::WriteJson(w, 200, DictList(portfolio::EducationLevels()));
  }
  if (name == "study_form.php") return http::WriteJson(w, 200, DictList(portfolio::StudyForms()));
  if (name == "check_ldap_data.php") return http::WriteJson(w, 200, LdapCheck());
  if (name == "stud.php") {
    const std::string id = http::Query(r, "ID", kDefaultStudent);
    auto snap = store_.Load();
    if (!snap) return http::WriteError(w, snap.error());
    // Anybody may call this script: it answers only for students who made themselves public.
    if (!portfolio::IsPublicStudent(**snap, id)) return http::WriteJson(w, 200, json::Array{});
    return http::WriteJson(w, 200, StudInfoJson(portfolio::StudInfo(**snap, id)));
  }
  http::WriteJson(w, 200, json::Object{{"message", "Демо: скрипт " + name}});
}

}  // namespace meritbook::httpapi
