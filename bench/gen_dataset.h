// gen_dataset.h: a large, realistic dataset for the storage benchmarks.
#pragma once

#include "models/records.h"

namespace meritbook::bench {

// GenerateDataset builds `users` students and about `docs` documents spread over them, with
// Cyrillic names and descriptions of typical length, 60 achievement types, a few FAQ
// entries, share codes and sessions. The same arguments always give the same dataset.
models::DataStore GenerateDataset(int users, int docs);

}  // namespace meritbook::bench
