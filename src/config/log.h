// log.h: the process-wide logger: lines on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". A line feed is added when the message lacks one.
// Thread-safe: each line is written with one call.
#pragma once

#include <string_view>

namespace meritbook::config {

void Log(std::string_view message);

}  // namespace meritbook::config
