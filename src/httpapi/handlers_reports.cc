#include "httpapi/api.h"
#include "httpapi/reply.h"

namespace meritbook::httpapi {

// Not built yet: answers like an unknown path.
void API::handleGetStudents(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

void API::handleStatsFaculty(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

void API::handleStatsGroup(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

void API::handlePortfolioScript(Response& w, Request& r, const std::string& /*name*/) {
  (void)r;
  WriteError(w, 404, "not found");
}

}  // namespace meritbook::httpapi
