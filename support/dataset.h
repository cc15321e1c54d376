// dataset.h: large generated datasets for the benchmarks and the tests that need one.
#pragma once

#include "models/records.h"

namespace meritbook::test_support {

// GenerateDataset builds `users` students and about `docs` documents spread over them, with
// Cyrillic names and descriptions of typical length, 60 achievement types, a few FAQ
// entries, share codes and sessions. The same arguments always give the same dataset.
models::DataStore GenerateDataset(int users, int docs);

// GenerateRatingDataset builds what the rating list and the statistics read: `users`
// students over four faculties, about one in ten unpublished, and `docs` documents of types 1
// to 64, of which 1 to 60 are defined over the seven groups (a few deleted, five given twice).
// The same arguments always give the same dataset.
models::DataStore GenerateRatingDataset(int users, int docs);

}  // namespace meritbook::test_support
