// transfer.h: moving a dataset between a data.json file and the PostgreSQL store, for the
// command line's -import-json and -export-json. Both print their progress on standard
// error when it is a terminal.
#pragma once

#include <string>

#include "models/error.h"

namespace meritbook::storage {

struct TransferOptions {
  std::string url;     // the database's connection string
  bool force = false;  // import over a database that holds data
};

// ImportJson loads the data file at `path` (exactly as the file store reads it) into the
// database, in one transaction. Errors: the file cannot be read or is not a data file, the
// database holds data and `force` is not set, or the database fails.
models::Status ImportJson(const TransferOptions& opts, const std::string& path);

// ExportJson writes the database's dataset to `path` in the exact form of data.json
// (through a temporary file beside it, synced and renamed).
models::Status ExportJson(const TransferOptions& opts, const std::string& path);

}  // namespace meritbook::storage
