#include "models/error.h"

#include <cstring>

#include "base/text.h"

namespace meritbook::models {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // System texts read "Permission denied"; messages here are lower-case throughout.
  if (!reason.empty()) reason[0] = base::AsciiLower(reason[0]);
  std::string msg;
  msg.reserve(op.size() + path.size() + reason.size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  return Error::Internal(std::move(msg));
}

}  // namespace meritbook::models
