/*
 * Enforces a cap on one form field, counted in characters, and names the field and the cap in the
 * error.
 */
#include "httpapi/field_limits.h"

#include <string>

namespace meritbook::httpapi {

models::Status CheckFieldLength(const http::FormMap& form, std::string_view field, uint64_t max) {
  if (max == 0) return models::Ok();
  auto it = form.find(std::string(field));
  // Byte size is tried first: a character takes at least one byte, so a text within the cap in
  // bytes needs no counting.
  if (it == form.end() || it->second.size() <= max || CharCount(it->second) <= max) {
    return models::Ok();
  }
  return models::Fail(models::Error::InvalidArgument("Field " + std::string(field) +
                                                     " is too long (at most " +
                                                     std::to_string(max) + " characters)"));
}

}  // namespace meritbook::httpapi
