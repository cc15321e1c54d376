// session_journal.h: the file store's journal of session changes.
//
// A sign-in, a logout or a session's recorded use changes only the sessions, a few hundred
// bytes, while a save of data.json rewrites and syncs the whole dataset. So the file store
// appends such a change to "sessions.journal" beside data.json as one line, synced before
// the change is acknowledged, and folds the journal into data.json at its next full save.
//
// The journal's first line names the data file its entries apply to, by size and CRC-32 of
// its bytes. A journal naming another data file (one written by a full save that was
// followed by a crash before a new journal was begun) is older than data.json and is
// ignored: data.json already holds what it says. Each later line is one change; a line cut
// short by a crash belongs to a change never acknowledged.
//
//   std::optional<std::string> line = SessionJournalLine(base.Sessions.get(),
//                                                        work.Sessions.get());
//   ... append *line, sync ...
//   JournalReplay r = ReplaySessionJournal(text, size, crc, dataset);  // at load
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"

namespace meritbook::storage {

inline constexpr char kSessionJournalName[] = "sessions.journal";

// SessionJournalHeadLine gives the first line of a journal for a data file of `size` bytes
// with CRC-32 `crc`.
std::string SessionJournalHeadLine(int64_t size, uint32_t crc);

// SessionJournalLine gives the line that turns the sessions `before` into `after`, or
// nothing when they are the same.
std::optional<std::string> SessionJournalLine(const models::SessionMap& before,
                                              const models::SessionMap& after);

// JournalReplay: what replaying a journal found.
struct JournalReplay {
  enum Kind {
    kNone,     // no head naming this data file: nothing applied (empty or another file's)
    kApplied,  // every line applied
    kStopped,  // applied up to a line it could not read; `problem` says which and why
  } kind = kNone;
  size_t entries = 0;  // lines applied
  std::string problem;
};

// ReplaySessionJournal applies the entries of the journal `text` to `d`'s sessions, in
// order, when its head names a data file of `size` bytes with CRC-32 `crc`.
JournalReplay ReplaySessionJournal(std::string_view text, int64_t size, uint32_t crc,
                                   models::DataStore& d);

}  // namespace meritbook::storage
