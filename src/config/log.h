// log.h: the process-wide logger: lines on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". A line feed is added when the message lacks one.
// Thread-safe: each line is written with one call.
#pragma once

#include <string_view>

namespace meritbook::config {

// Log writes one line: the local date and time, a blank, and `message`. Never fails (a write
// error is dropped, there being nowhere to report it). Safe from any thread.
void Log(std::string_view message);

}  // namespace meritbook::config
