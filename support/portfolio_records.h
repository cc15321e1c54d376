// portfolio_records.h: short builders of achievement types and documents for the tests of
// points and ratings, setting only the fields those rules read.
//
//   d.UserDocTypes = {Type(1, 10), Type(2, 15, /*deleted=*/1)};
//   d.UserDocs = {Doc("u1", 1), Doc(7, "900001", "2024-05-01", 2)};
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "models/records.h"

namespace meritbook::test_support {

// Type: an achievement type of group 1 worth `value` points; `deleted` is its IsDeleted.
inline models::DocType Type(int64_t id, int64_t value, int64_t deleted = 0) {
  models::DocType t;
  t.ID = id;
  t.GroupNum = 1;
  t.Value = value;
  t.IsDeleted = deleted;
  return t;
}

// Doc: a document of student `vy_id` of type `type`, with no id, text or date.
inline models::UserDoc Doc(std::string vy_id, int64_t type, int64_t deleted = 0) {
  models::UserDoc doc;
  doc.VyID = std::move(vy_id);
  doc.Type = type;
  doc.IsDeleted = deleted;
  return doc;
}

// Doc: a document with its id and date, and placeholder text and file name.
inline models::UserDoc Doc(int64_t id, std::string vy_id, std::string date, int64_t type,
                           int64_t deleted = 0) {
  return models::UserDoc{id, std::move(vy_id), "n", "d", std::move(date), type, "f.pdf", deleted};
}

}  // namespace meritbook::test_support
