// share_codes.h: share codes, with which anybody may open a user's portfolio.
//
// A code is stored as an extension row of kind "selfportfolio" whose `Code` is 12
// lower-case hex digits and whose `CreatedAt` is the local time as RFC 3339 text. A code
// may also carry an `ExpiresAt` in the same form, from which on it opens nothing, and the
// owner's `Label`.
//
//   models::ExtRow row{uid, storage::kShareCodeType, uid, storage::GenerateShareCode(uid),
//                      storage::LocalTimeRFC3339(std::time(nullptr))};
//   // "" opens nothing
//   std::string owner = storage::ResolveShareCode(*snap, key, std::time(nullptr));
//
// Thread-safety: the functions keep no state and may run concurrently.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"

namespace meritbook::storage {

// The `Type` of a share-code row.
inline constexpr std::string_view kShareCodeType = "selfportfolio";

// GenerateShareCode gives a new code for user `vy_id`: the first 12 hex digits of the MD5
// of "<vy_id>-<unix_nanos>". The same inputs give the same code; codes already stored are
// not looked at.
std::string GenerateShareCode(std::string_view vy_id, int64_t unix_nanos);
// GenerateShareCode as above, with the wall clock's nanoseconds since the Unix epoch.
std::string GenerateShareCode(std::string_view vy_id);

// ResolveShareCode gives the user id that `key` (trimmed of surrounding white space)
// opens at the moment `now`: the `VyID` of the first row of `d.Ext` whose `Code` equals it
// exactly, whatever the row's kind. Empty when the key is empty or opens nothing, and when
// that row has expired: its `ExpiresAt` is at or before `now`, or cannot be read.
std::string ResolveShareCode(const models::DataStore& d, std::string_view key, std::time_t now);

// ShareCodesForUser lists the non-empty codes of `vy_id`'s "selfportfolio" rows, newest
// first (by `CreatedAt` text, descending; equal times keep their order in `d.Ext`).
std::vector<models::ShareCodeInfo> ShareCodesForUser(const models::DataStore& d,
                                                     std::string_view vy_id);

// ParseRFC3339 reads text of the form LocalTimeRFC3339 writes ("YYYY-MM-DDThh:mm:ss"
// followed by "Z" or "+hh:mm"/"-hh:mm") as a moment; none for any other text.
std::optional<std::time_t> ParseRFC3339(std::string_view text);

// LocalTimeRFC3339 writes `t` in the process's local time zone as
// "YYYY-MM-DDThh:mm:ss" followed by "Z" for a zero offset, else "+hh:mm" or "-hh:mm".
// Reads the zone as set up by tzset() (the TZ environment variable, else /etc/localtime).
std::string LocalTimeRFC3339(std::time_t t);

}  // namespace meritbook::storage
