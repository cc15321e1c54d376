/*
 * Tests one event against a filter: each condition that is set must hold, and the first that fails
 * rejects the event.
 */
#include "storage/events.h"

#include <algorithm>

namespace meritbook::storage {

bool EventMatches(const EventFilter& f, const models::Event& e, int64_t at_ms) {
  if (!f.user.empty() && e.ActorID != f.user && e.OwnerID != f.user) return false;
  if (!e.Action.starts_with(f.action_prefix)) return false;
  if (!f.object_kind.empty() && e.ObjectKind != f.object_kind) return false;
  if (!f.object_id.empty() && e.ObjectID != f.object_id) return false;
  if (f.since_ms && at_ms < *f.since_ms) return false;
  if (f.until_ms && at_ms >= *f.until_ms) return false;
  if (f.owner) {
    const bool owned = e.OwnerID == *f.owner;
    // An event on a listed type passes even when somebody else owns it; an equal id under another
    // kind does not.
    const bool used_type = e.ObjectKind == "type" &&
                           std::find(f.types.begin(), f.types.end(), e.ObjectID) != f.types.end();
    if (!owned && !used_type) return false;
  }
  return true;
}

}  // namespace meritbook::storage
