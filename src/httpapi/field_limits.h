// field_limits.h: caps on the texts a caller may store, checked before any change.
//
//   if (models::Status s = CheckFieldLength(form, "desc", cfg.limits.text_chars); !s)
//     return WriteError(w, s.error());
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "http/form.h"
#include "models/error.h"

namespace meritbook::httpapi {

using base::CharCount;

// CheckFieldLength fails with InvalidArgument, naming the field and the cap, when the form
// field `field` holds more than `max` characters; 0 means no cap, an absent field passes.
models::Status CheckFieldLength(const http::FormMap& form, std::string_view field, uint64_t max);

}  // namespace meritbook::httpapi
