// user_import.h: the student register: creating and refreshing users from a table that a
// spreadsheet program saved as CSV, for the command line's -import-users.
//
//   storage::UserImportReport report;
//   models::Status s = storage::ImportUsers(store, csv_text, {.max_chars = 1000}, report);
//
// The header line names the columns by the user record's JSON keys: "vy_id" is required;
// "vy_fio", "vy_lvl", "vy_form", "vy_faculty", "vy_curs", "vy_gt", "vy_gt_name", "code",
// "tutor" and "admin" may be given, in any order. A row sets the fields of its columns;
// a user's points, published and public flags and avatar keep their values, and so do the
// fields of columns the table does not have. A new user starts as a signed-in one would:
// "0" for code, tutor, admin and faculty, no points, not published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/audit.h"
#include "models/error.h"
#include "storage/store.h"

namespace meritbook::storage {

struct UserImportOptions {
  // Characters (not bytes) a value may hold; 0: no cap. The configuration's
  // limits.name_chars.
  uint64_t max_chars = 0;
  // One refused row refuses the whole table.
  bool strict = false;
  // Who imports: each user the import adds or changes is a "users.import" event of theirs.
  models::Actor actor{.id = "-", .login = "meritbook -import-users", .client = ""};
};

// RefusedRow: a row left out, with the line it starts on and why.
struct RefusedRow {
  size_t line = 0;
  std::string reason;
};

// UserImportReport: what an import did. `added` rows made new users; `updated` rows changed
// an existing one; `unchanged` rows found it as they would leave it.
struct UserImportReport {
  size_t added = 0;
  size_t updated = 0;
  size_t unchanged = 0;
  std::vector<RefusedRow> refused;
  bool applied = false;  // the accepted rows are stored
};

// ImportUsers reads the table `csv` and stores its accepted rows in one Update of `store`:
// all of them or, when the save fails, none. A row is refused when its "vy_id" is not
// decimal digits, when that id came on an earlier row, when it has more or fewer fields than
// the header, or when a value is over the cap, not UTF-8, or (for "admin") neither "0" nor
// "1". With `strict`, a refused row stores nothing. `report` tells what happened, also when
// an error is returned after rows were refused. Errors (kInvalidArgument): no header, an
// unknown or repeated column, no "vy_id" column, a quoted field not closed, the refusals
// under `strict`; or the store's error. Takes the store's lock once.
models::Status ImportUsers(Store& store, std::string_view csv, const UserImportOptions& opts,
                           UserImportReport& report);

// ImportUsersFile is ImportUsers on the content of the file at `path`. Errors: also
// "open <path>: ...", "read <path>: ...".
models::Status ImportUsersFile(Store& store, const std::string& path, const UserImportOptions& opts,
                               UserImportReport& report);

}  // namespace meritbook::storage
