/*
 * Turns a CSV table into new or changed user records. The header is resolved to pointers to User
 * fields, then each row is checked on its own and either kept or listed as refused with its
 * reason. Only after the whole table has been read does a single store update merge the kept rows
 * into the user map. The checks therefore run once and outside the store's lock, while the merge
 * may be repeated and so works only from rows it does not modify.
 */
#include "storage/user_import.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/file.h"
#include "base/text.h"
#include "models/codec.h"
#include "models/csv.h"

namespace meritbook::storage {

using models::Error;
using models::Fail;
using models::Ok;
using models::Status;
using models::User;

namespace {

// The columns a table may have, as the user record's JSON keys.
constexpr std::string_view kColumns[] = {"vy_id",      "vy_fio",  "vy_lvl", "vy_form",
                                         "vy_faculty", "vy_curs", "vy_gt",  "vy_gt_name",
                                         "code",       "tutor",   "admin"};
constexpr std::string_view kIdColumn = "vy_id";

// Always written with "0" when not set; an empty cell stands for that too.
bool ZeroWhenEmpty(std::string_view key) {
  return key == "code" || key == "tutor" || key == "admin";
}

std::string KnownColumns() {
  std::string out;
  for (std::string_view c : kColumns) {
    if (!out.empty()) out.append(", ");
    out.append(c);
  }
  return out;
}

// MemberOf finds the text field the user record's JSON form writes under `key`.
std::optional<std::string User::*> MemberOf(std::string_view key) {
  for (const models::Column<User>& c : models::ColumnsOf<User>()) {
    if (c.key != key) continue;
    // A column whose member is not a plain string yields nothing, and Header then reports it as
    // unknown.
    if (auto* text = std::get_if<std::string User::*>(&c.member)) return *text;
  }
  return std::nullopt;
}

// `key` views a literal in kColumns, so it stays valid after the header record is overwritten.
struct Column {
  std::string_view key;
  std::string User::*member;
};

// Header reads the column names of the first record.
models::Result<std::vector<Column>> Header(const models::CsvRecord& rec) {
  std::vector<Column> cols;
  bool has_id = false;
  const std::string at = "line " + std::to_string(rec.line) + ": ";
  for (const std::string& raw : rec.fields) {
    // Names are compared after trimming, so " code" and "code" count as the same column, also in
    // the test for repeats.
    const std::string_view name = base::TrimUnicodeSpace(raw);
    auto known = std::find(std::begin(kColumns), std::end(kColumns), name);
    std::optional<std::string User::*> member;
    if (known != std::end(kColumns)) member = MemberOf(name);
    if (!member) {
      return Fail(Error::InvalidArgument(at + "unknown column \"" + std::string(name) +
                                         "\" (the columns are " + KnownColumns() + ")"));
    }
    for (const Column& c : cols) {
      if (c.key == name) {
        return Fail(
            Error::InvalidArgument(at + "column \"" + std::string(name) + "\" is named twice"));
      }
    }
    has_id = has_id || name == kIdColumn;
    // Stores the view from kColumns, not `name`, which points into the record that the reader
    // fills again with the next row.
    cols.push_back({*known, *member});
  }
  if (!has_id) return Fail(Error::InvalidArgument(at + "no \"vy_id\" column"));
  return cols;
}

bool AllDigits(std::string_view s) { return base::IsAsciiDigits(s); }

// Row is an accepted row: its line and its values in the header's order.
struct Row {
  size_t line = 0;
  // Has exactly one value per header column, as Check ensures, so a column's index is valid here
  // too.
  std::vector<std::string> values;
};

// Check tells why a row is refused, or nothing when it is accepted; `seen` maps the ids of
// the accepted rows to their lines. Empty cells of code, tutor and admin become "0".
std::optional<std::string> Check(const std::vector<Column>& cols, std::vector<std::string>& values,
                                 const std::unordered_map<std::string, size_t>& seen,
                                 uint64_t max_chars) {
  // Must come first: the loop below indexes `values` by the header's columns.
  if (values.size() != cols.size()) {
    return std::to_string(values.size()) + (values.size() == 1 ? " field" : " fields") +
           " where the header names " + std::to_string(cols.size());
  }
  for (size_t i = 0; i < cols.size(); ++i) {
    std::string& v = values[i];
    const std::string key(cols[i].key);
    if (!base::IsValidUtf8(v)) return key + " is not UTF-8 text";
    // Text never has more characters than bytes, so the cheap size test spares most values the
    // count. With a cap of 3, a three-letter Cyrillic word of 6 bytes goes on to the count and is
    // accepted.
    if (max_chars != 0 && v.size() > max_chars && base::CharCount(v) > max_chars) {
      return key + " is too long (at most " + std::to_string(max_chars) + " characters)";
    }
    if (cols[i].key == kIdColumn) {
      if (!AllDigits(v)) return "vy_id \"" + v + "\" is not decimal digits";
      // Ids are compared as text, so "7" and "007" are different users.
      if (auto it = seen.find(v); it != seen.end()) {
        return "vy_id " + v + " is also on line " + std::to_string(it->second);
      }
    }
    // Runs before the admin test, so an empty admin cell becomes "0" and passes. The change is
    // made in the caller's record and is what gets stored.
    if (ZeroWhenEmpty(cols[i].key) && v.empty()) v = "0";
    if (cols[i].key == "admin" && v != "0" && v != "1") {
      return "admin \"" + v + "\" is neither 0 nor 1";
    }
  }
  return std::nullopt;
}

}  // namespace

Status ImportUsers(Store& store, std::string_view csv, const UserImportOptions& opts,
                   UserImportReport& report) {
  report = UserImportReport{};
  models::CsvReader reader(csv);
  models::CsvRecord rec;
  auto more = reader.Next(rec);
  if (!more) return Fail(more.error());
  if (!*more) {
    return Fail(Error::InvalidArgument("the table is empty: its first line names the columns"));
  }
  auto cols = Header(rec);
  if (!cols) return Fail(cols.error());
  // Ends without a bounds check because Header fails when there is no id column.
  size_t id_col = 0;
  while ((*cols)[id_col].key != kIdColumn) ++id_col;

  std::vector<Row> rows;
  std::unordered_map<std::string, size_t> seen;
  for (;;) {
    more = reader.Next(rec);
    // A malformed table ends the import here, before the store is touched; rows refused so far
    // stay in the report.
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (auto why = Check(*cols, rec.fields, seen, opts.max_chars)) {
      report.refused.push_back({rec.line, std::move(*why)});
      continue;
    }
    seen.emplace(rec.fields[id_col], rec.line);
    rows.push_back({rec.line, std::move(rec.fields)});
    // Gives the reader a known empty vector again after the move.
    rec.fields = {};
  }
  if (opts.strict && !report.refused.empty()) {
    return Fail(Error::InvalidArgument(std::to_string(report.refused.size()) +
                                       " row(s) refused; nothing is stored"));
  }
  // With only a header, or with all rows refused outside strict mode, this succeeds without
  // calling the store, and `applied` stays false.
  if (rows.empty()) return Ok();

  size_t added = 0, updated = 0, unchanged = 0;
  models::AuditLog audit(opts.actor);
  Status s = store.Update(
      [&](models::DataStore& d) -> Status {
        added = updated = unchanged = 0;  // the function may run again: count afresh
        // Taken for writing once: a table that changes nothing leaves the map as it was, and
        // the store then writes nothing.
        models::UserMap& users = d.Users.mut();
        for (const Row& row : rows) {
          // Values are copied from `rows`, never moved, because a second run of this function
          // needs them intact.
          const std::string& id = row.values[id_col];
          auto it = users.find(id);
          User u;
          if (it != users.end()) {
            // Works on a copy, so columns missing from the table keep their values and the old
            // record remains available for comparison and for the audit event.
            u = it->second;
          } else {
            u.VyID = id;
            // Set before the row's values are applied, so a column present in the table overrides
            // its default.
            u.Code = u.Tutor = u.Admin = u.Faculty = "0";
            u.IsPublished = u.IsPublic = models::FlagText(false);
          }
          for (size_t i = 0; i < cols->size(); ++i) u.*((*cols)[i].member) = row.values[i];
          // `it` is still valid: nothing has been inserted since the lookup.
          if (it == users.end()) {
            ++added;
            // The null record stands for the state before: this user did not exist.
            audit.Record("users.import", "user", id, id, static_cast<const User*>(nullptr), &u,
                         {"points"});
            users[id] = std::move(u);
          } else if (u == it->second) {
            // Neither an audit event nor a write to the map, so importing the same table twice
            // counts its rows here the second time.
            ++unchanged;
          } else {
            ++updated;
            // Recorded before the assignment, which overwrites the old record and empties `u`.
            audit.Record("users.import", "user", id, id, &it->second, &u, {"points"});
            users[id] = std::move(u);
          }
        }
        return Ok();
      },
      &audit);
  // On failure the counts stay 0 in the report, since whatever the function counted was not
  // stored.
  if (!s) return s;
  report.added = added;
  report.updated = updated;
  report.unchanged = unchanged;
  report.applied = true;
  return Ok();
}

Status ImportUsersFile(Store& store, const std::string& path, const UserImportOptions& opts,
                       UserImportReport& report) {
  // Cleared here as well, so that a failed read does not leave the results of an earlier import in
  // the report.
  report = UserImportReport{};
  auto text = base::ReadWholeFile(path);
  if (!text) return Fail(models::ErrnoError(text.error()));
  return ImportUsers(store, *text, opts, report);
}

}  // namespace meritbook::storage
