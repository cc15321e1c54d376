// utf8_repair.h: invalid UTF-8 in the texts an update brings into the dataset, replaced as
// the data file replaces it.
//
// The data file writes each byte that is not part of valid UTF-8 as U+FFFD, so a text with
// such a byte reads back changed. Repairing the changed collections the same way before they
// become the store's cache makes the cache, the file and the next Load agree.
//
//   RepairChangedTexts(work, *stored);  // before `work` becomes the cache
//
// Thread-safety: works on the caller's values only.
#pragma once

#include "models/records.h"

namespace meritbook::storage {

// RepairChangedTexts replaces, in each collection of `d` that is not shared with `base`, every
// invalid byte of every text (the records' text fields and the map keys) with U+FFFD. A
// collection with nothing to repair keeps its handle; in a map, keys that become equal keep
// the later record, as reading the file does. Cannot fail.
void RepairChangedTexts(models::DataStore& d, const models::DataStore& base);

// RepairEventTexts does the same to every text of an event of the audit trail, which keeps
// the values a change brought, repaired or not.
void RepairEventTexts(models::Event& e);

}  // namespace meritbook::storage
