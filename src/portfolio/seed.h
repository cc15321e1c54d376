// seed.h: the demo dataset that a fresh installation starts with.
#pragma once

#include "models/records.h"

namespace meritbook::portfolio {

// SeedData builds a new demo dataset: 8 achievement types, 3 students with 3 documents,
// 5 FAQ entries, no share codes, no sessions (both present and empty). Every call returns
// an independent value.
models::DataStore SeedData();

// The full name of demo user "900001", shared with the "student" demo account.
inline constexpr char kDemoStudentFio[] = "Иванов Иван Иванович";

}  // namespace meritbook::portfolio
