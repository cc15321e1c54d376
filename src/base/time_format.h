// time_format.h: the few ways this system writes times.
//
//   headers.Set("Last-Modified", base::HttpDate(st.st_mtim.tv_sec));
//   std::string today = base::LocalDate(std::time(nullptr));
//
// Thread-safety: plain functions; they read the process's time zone, never the locale.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace meritbook::base {

// HttpDate writes a Unix time in the IMF-fixdate form of HTTP, in GMT:
// "Sun, 06 Nov 1994 08:49:37 GMT". Day and month names do not follow the locale.
std::string HttpDate(int64_t unix_seconds);

// LocalDateTime writes a Unix time in the local zone as "YYYY/MM/DD HH:MM:SS" (log lines).
std::string LocalDateTime(std::time_t t);

// LocalDate writes a Unix time's local date as "YYYY-MM-DD".
std::string LocalDate(std::time_t t);

// LocalTimeRFC3339 writes `t` in the process's local time zone as
// "YYYY-MM-DDThh:mm:ss" followed by "Z" for a zero offset, else "+hh:mm" or "-hh:mm".
// Reads the zone as set up by tzset() (the TZ environment variable, else /etc/localtime).
std::string LocalTimeRFC3339(std::time_t t);

// LocalTimeRFC3339Millis writes a time in milliseconds since the Unix epoch the same way,
// with the milliseconds after the seconds: "2024-03-15T13:00:00.250+03:00".
std::string LocalTimeRFC3339Millis(int64_t unix_ms);

// ParseRFC3339 reads text of the form LocalTimeRFC3339 writes ("YYYY-MM-DDThh:mm:ss"
// followed by "Z" or "+hh:mm"/"-hh:mm") as a moment; none for any other text.
std::optional<std::time_t> ParseRFC3339(std::string_view text);

// ParseRFC3339Millis reads the forms of both writers above, with or without three digits of
// milliseconds, as milliseconds since the Unix epoch; none for any other text.
std::optional<int64_t> ParseRFC3339Millis(std::string_view text);

}  // namespace meritbook::base
