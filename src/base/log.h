// log.h: the process-wide logger: lines on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". A line feed is added when the message lacks one.
//
//   base::Log("meritbook listening on " + listen);
//
// Thread-safety: each line is written with one call, so lines from threads never mix.
#pragma once

#include <string_view>

namespace meritbook::base {

// Log writes one line: the local date and time, a blank, and `message`. Never fails (a write
// error is dropped, there being nowhere to report it).
void Log(std::string_view message);

}  // namespace meritbook::base
