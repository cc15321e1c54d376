#include "httpapi/api.h"
#include "httpapi/reply.h"

namespace meritbook::httpapi {

// Not built yet: answers like an unknown path.
void API::handleLogin(Response& w, Request& r) {
  (void)r;
  WriteError(w, 404, "not found");
}

}  // namespace meritbook::httpapi
