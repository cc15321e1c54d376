#include "httpapi/api.h"
#include "httpapi/reply.h"

namespace meritbook::httpapi {

// Not built yet: answers like an unknown path.
void API::handleUpload(Response& w, Request& r, const std::string& /*subdir*/) {
  (void)r;
  WriteError(w, 404, "not found");
}

}  // namespace meritbook::httpapi
