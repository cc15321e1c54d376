// roles.h: who may see and change what, read from the stored user records.
//
// Rights come from the stored record at the moment of the request, never from what a token
// once said, so taking a flag away takes effect at once.
//
//   if (!portfolio::IsStaff(**snap, caller.VyID)) return Forbidden();
//
// Thread-safety: pure functions over a dataset; none takes the store's lock.
#pragma once

#include <string_view>

#include "models/records.h"

namespace meritbook::portfolio {

// IsStaff tells whether user `vy_id` is a tutor or an administrator: a stored record whose
// Admin is exactly "1", or whose Tutor flag is set (any value but "" and "0"; the built-in
// tutor and administrator accounts carry "3").
bool IsStaff(const models::DataStore& d, std::string_view vy_id);

// IsAdmin tells whether user `vy_id` is an administrator: a stored record whose Admin is
// exactly "1".
bool IsAdmin(const models::DataStore& d, std::string_view vy_id);

// MaySeePortfolio tells whether the signed-in user `viewer` may see the portfolio of user
// `owner`: always their own, always for staff, and another's only while it is published
// (IsPublished exactly "1").
bool MaySeePortfolio(const models::DataStore& d, std::string_view viewer, std::string_view owner);

// IsPublicStudent tells whether user `vy_id` has a record whose IsPublic is exactly "1".
bool IsPublicStudent(const models::DataStore& d, std::string_view vy_id);

}  // namespace meritbook::portfolio
