// time_format.h: the few ways this system writes times.
//
//   headers.Set("Last-Modified", base::HttpDate(st.st_mtim.tv_sec));
//   std::string today = base::LocalDate(std::time(nullptr));
//
// Thread-safety: plain functions; they read the process's time zone, never the locale.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace meritbook::base {

// HttpDate writes a Unix time in the IMF-fixdate form of HTTP, in GMT:
// "Sun, 06 Nov 1994 08:49:37 GMT". Day and month names do not follow the locale.
std::string HttpDate(int64_t unix_seconds);

// LocalDateTime writes a Unix time in the local zone as "YYYY/MM/DD HH:MM:SS" (log lines).
std::string LocalDateTime(std::time_t t);

// LocalDate writes a Unix time's local date as "YYYY-MM-DD".
std::string LocalDate(std::time_t t);

}  // namespace meritbook::base
