// event_file.h: the file store's audit trail, "events.jsonl" beside data.json.
//
// One JSON object per line, only ever appended to (and rewritten whole only to drop events
// past their keeping time). The events of one stored change form a batch:
//
//   {"batch":7,"lands_as":"data 81234 2774165020"}      <- begins batch 7
//   {"id":7,"time":"2024-03-15T13:00:00.250+03:00",...}  <- its events
//   {"id":8,...}
//   {"batch":7,"outcome":"landed"}                       <- settles it
//
// A batch is appended and synced before its change is stored, so no change is ever
// acknowledged without its events. Its settling line follows, unsynced, in front of the next
// write of the file (Flush writes it synced, for a change that has no events of its own, so
// that nothing is stored after a batch that is not settled on disk). A batch left unsettled
// by a crash is settled when the file is opened again: `lands_as` names the stored state
// the change leaves (for example data.json's size and CRC-32), so comparing it with what is
// stored then tells whether the change landed. Events of a change that never landed stay in
// the file, marked "not_landed", and are never shown.
//
// An index of every event's small fields stays in memory (about 50 bytes an event), so that
// a page of a search reads only the lines it shows.
//
// Thread-safety: every method may be called from any thread; Append, Settle, Flush and Trim
// are the store's, called one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "models/error.h"
#include "models/records.h"
#include "storage/events.h"
#include "storage/store.h"

namespace meritbook::storage {

inline constexpr char kEventFileName[] = "events.jsonl";

class EventFile {
 public:
  // Landed tells whether the change of a batch left unsettled, whose stored state is named
  // `lands_as`, is stored now.
  using Landed = std::function<bool(std::string_view lands_as)>;

  // Open reads the event file at `path` (none yet: no events) and settles its last batch if
  // a crash left it unsettled. A line cut short at the end is cut off; an unreadable line
  // elsewhere is skipped and logged. Errors: the file exists but cannot be read.
  static models::Result<std::unique_ptr<EventFile>> Open(std::string path, std::string dir,
                                                         FileSystem& fs, const Landed& landed);

  // Append gives `events` (their times set) their ids and appends them, synced, as a batch
  // whose change leaves the stored state `lands_as`. The batch is hidden from searches until
  // Settle. Errors: the write's (nothing appended).
  models::Status Append(std::vector<models::Event>& events, std::string_view lands_as);

  // Settle records whether the change of the batch appended last was stored.
  void Settle(bool landed);

  // Flush writes a settling line not yet written, synced: before a change that has no events
  // is stored. Errors: the write's.
  models::Status Flush();

  // Search gives the page of `count` events from the `start`th among those `f` selects,
  // newest first, with how many it selects. Errors: the file cannot be read.
  models::Result<EventPage> Search(const EventFilter& f, int64_t start, int64_t count) const;

  // Trim drops the events stored before `before_ms` by writing the file again without them
  // (temporary file, sync, rename, directory sync); gives how many it dropped. Does nothing
  // when there are none. Errors: a step's (the file is then as it was).
  models::Result<size_t> Trim(int64_t before_ms);

  // Oldest: the time of the oldest event kept, if any.
  std::optional<int64_t> Oldest() const;

  EventFile(std::string path, std::string dir, FileSystem& fs);

 private:
  enum class State : uint8_t { kShown, kPending, kHidden };
  // Entry: what a search needs of one event; texts are numbers in `names_`.
  struct Entry {
    int64_t id = 0;
    int64_t at_ms = 0;
    int64_t offset = 0;  // of its line in the file
    uint32_t length = 0;
    uint32_t actor = 0;
    uint32_t owner = 0;
    uint32_t object = 0;
    uint32_t action = 0;
    uint32_t kind = 0;
    State state = State::kShown;
  };
  // The last batch the file holds: where its events are in the index.
  struct Batch {
    int64_t id = 0;
    std::string lands_as;
    size_t first = 0;     // index of its first event
    size_t end = 0;       // one past its last
    std::string outcome;  // "" while unsettled
  };

  uint32_t NameLocked(std::string_view text) REQUIRES(mu_);
  // Find: the number of `text` if any event uses it.
  std::optional<uint32_t> Find(std::string_view text) const REQUIRES_SHARED(mu_);
  void IndexLocked(const models::Event& e, int64_t at_ms, int64_t offset, size_t length,
                   State state) REQUIRES(mu_);
  void SettleLocked(std::string_view outcome) REQUIRES(mu_);
  models::Status LoadLocked(std::string_view text, const Landed& landed) REQUIRES(mu_);
  // The settling line of the last batch while it is not on disk yet.
  std::string PendingLocked() const REQUIRES(mu_);

  const std::string path_;
  const std::string dir_;
  FileSystem& fs_;
  mutable base::SharedMutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::vector<std::string> names_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint32_t> name_ids_ GUARDED_BY(mu_);
  std::optional<Batch> last_ GUARDED_BY(mu_);
  bool last_settled_on_disk_ GUARDED_BY(mu_) = true;
  int64_t next_id_ GUARDED_BY(mu_) = 1;
  int64_t bytes_ GUARDED_BY(mu_) = 0;  // the file's length
};

}  // namespace meritbook::storage
