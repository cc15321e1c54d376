#include "httpapi/api.h"
#include "httpapi/reply.h"

namespace meritbook::httpapi {

// Not built yet: answers like an unknown path.
void API::handlePortfolio(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

void API::handleGo(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

void API::handleSetPortfolio(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

}  // namespace meritbook::httpapi
