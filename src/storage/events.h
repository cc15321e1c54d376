// events.h: searching the audit trail (models::Event) that the store keeps with the changes.
//
//   storage::EventFilter f;
//   f.user = "42";                 // as actor or as owner
//   f.action_prefix = "document.";
//   auto page = store.Events(f, /*start=*/0, /*count=*/20);  // newest first
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"

namespace meritbook::storage {

// EventFilter selects events; empty members select everything.
struct EventFilter {
  std::string user;           // the user who made the change or whose object it changed
  std::string action_prefix;  // "document." or "document.add"
  std::string object_kind;    // "document", "type", ...
  std::string object_id;
  std::optional<int64_t> since_ms;  // at or after, milliseconds since the Unix epoch
  std::optional<int64_t> until_ms;  // before
  // A user's own history: events of objects `owner` owns, and of the types in `types`.
  std::optional<std::string> owner;
  std::vector<std::string> types;
};

// EventPage: the events of one page, newest first, and how many match in all.
struct EventPage {
  int64_t total = 0;
  std::vector<models::Event> events;
};

}  // namespace meritbook::storage
