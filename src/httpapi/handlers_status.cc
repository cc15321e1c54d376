#include "httpapi/api.h"
#include "httpapi/reply.h"

namespace meritbook::httpapi {

// Not built yet: answers like an unknown path.
void API::handleIndex(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

void API::handleHealth(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

void API::handleSetupStorage(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

}  // namespace meritbook::httpapi
