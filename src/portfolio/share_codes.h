// share_codes.h: share codes, with which anybody may open a user's portfolio.
//
// A code is stored as an extension row of kind "selfportfolio" whose `Code` is 12
// lower-case hex digits and whose `CreatedAt` is the local time as RFC 3339 text. A code
// may also carry an `ExpiresAt` in the same form, from which on it opens nothing, and the
// owner's `Label`.
//
//   models::Result<std::string> code = portfolio::GenerateShareCode();
//   models::ExtRow row{uid, portfolio::kShareCodeType, uid, *code,
//                      base::LocalTimeRFC3339(std::time(nullptr))};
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

}  // namespace meritbook::portfolio
