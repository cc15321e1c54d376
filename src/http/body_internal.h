// body_internal.h: reading a request's body for the decoders of this module, wherever the
// server left it (in memory or spilled to a file). Not for handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace meritbook::http::internal {

// ReadBodyPrefix sets `data` to the first `limit` bytes at most of the body of `r`; a
// spilled body is read into `storage`, which `data` then views. Returns false when the body
// is longer than `limit`. A read error ends the data at what was read.
bool ReadBodyPrefix(const Request& r, uint64_t limit, std::string& storage, std::string_view& data);

}  // namespace meritbook::http::internal
