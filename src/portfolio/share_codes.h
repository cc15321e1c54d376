// share_codes.h: share codes, with which anybody may open a user's portfolio.
//
// A code is stored as an extension row of kind "selfportfolio" whose `Code` is 12
// lower-case hex digits and whose `CreatedAt` is the local time as RFC 3339 text. A code
// may also carry an `ExpiresAt` in the same form, from which on it opens nothing, and the
// owner's `Label`.
//
//   models::Result<std::string> code = portfolio::GenerateShareCode();
//   models::ExtRow row{uid, portfolio::kShareCodeType, uid, *code,
//                      portfolio::LocalTimeRFC3339(std::time(nullptr))};
//   // "" opens nothing
//   std::string owner = portfolio::ResolveShareCode(*snap, key, std::time(nullptr));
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

namespace meritbook::portfolio {

// The `Type` of a share-code row.
inline constexpr std::string_view kShareCodeType = "selfportfolio";

// GenerateShareCode gives a new code: 48 bits from the operating system's random generator
// as 12 lower-case hex digits, so that no code can be worked out from its owner or the time
// it was made. Codes already stored are not looked at (a repeat is a 2^-48 chance). Errors:
// kInternal when the system gives no random bytes.
models::Result<std::string> GenerateShareCode();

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

}  // namespace meritbook::portfolio
