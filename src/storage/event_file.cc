/*
 * Keeps a log of events in a file, one line each, with an index in memory, so that a search reads
 * from disk only the lines of the page it returns. Append writes a batch header and its events,
 * which stay out of searches until Settle says whether they landed; Settle must come before the
 * next Append, since only the last batch is tracked. The outcome reaches the disk later, with the
 * next Append or through Flush. A batch still unsettled when the file is opened is decided by the
 * caller's callback. One reader-writer lock guards the index and the file offsets together.
 */
#include "storage/event_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/posix.h"
#include "base/time_format.h"
#include "models/codec.h"
#include "storage/store_internal.h"

namespace meritbook::storage {

using models::Fail;
using models::Ok;
using models::Result;
using models::Status;

namespace {

// Tells batch lines from event lines before any parsing, so "batch" must stay the first member of
// a rendered batch line.
constexpr std::string_view kBatchPrefix = "{\"batch\":";
constexpr char kLanded[] = "landed";
constexpr char kNotLanded[] = "not_landed";

}  // namespace

EventFile::EventFile(std::string path, std::string dir, FileSystem& fs)
    : path_(std::move(path)), dir_(std::move(dir)), fs_(fs) {}

Result<std::unique_ptr<EventFile>> EventFile::Open(std::string path, std::string dir,
                                                   FileSystem& fs, const Landed& landed) {
  auto f = std::make_unique<EventFile>(std::move(path), std::move(dir), fs);
  auto st = StatPath(f->path_);
  if (!st) return Fail(st.error());
  // No file yet means an empty log; the first Append creates it.
  if (!st->has_value()) return f;
  auto text = base::ReadWholeFile(f->path_);
  if (!text) return Fail(models::ErrnoError(text.error()));
  base::WriterLock lock(f->mu_);
  if (auto s = f->LoadLocked(*text, landed); !s) return Fail(s.error());
  return f;
}

uint32_t EventFile::NameLocked(std::string_view text) {
  auto it = name_ids_.find(std::string(text));
  if (it != name_ids_.end()) return it->second;
  // An id is the text's position in names_, so names must never be removed or reordered: index
  // entries hold these ids, and Search uses them as subscripts.
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(text);
  name_ids_.emplace(names_.back(), id);
  return id;
}

// Unlike NameLocked it adds nothing for an unknown text, so it can run under the reader lock.
std::optional<uint32_t> EventFile::Find(std::string_view text) const {
  auto it = name_ids_.find(std::string(text));
  if (it == name_ids_.end()) return std::nullopt;
  return it->second;
}

void EventFile::IndexLocked(const models::Event& e, int64_t at_ms, int64_t offset, size_t length,
                            State state) {
  Entry& n = entries_.emplace_back();
  n.id = e.ID;
  n.at_ms = at_ms;
  n.offset = offset;
  n.length = static_cast<uint32_t>(length);
  n.actor = NameLocked(e.ActorID);
  n.owner = NameLocked(e.OwnerID);
  n.object = NameLocked(e.ObjectID);
  n.action = NameLocked(e.Action);
  n.kind = NameLocked(e.ObjectKind);
  n.state = state;
  next_id_ = std::max(next_id_, e.ID + 1);
}

// Needs last_ to be set. Changes memory only; any outcome other than "landed" hides the batch's
// events.
void EventFile::SettleLocked(std::string_view outcome) {
  last_->outcome = std::string(outcome);
  const State s = outcome == kLanded ? State::kShown : State::kHidden;
  for (size_t i = last_->first; i < last_->end && i < entries_.size(); ++i) entries_[i].state = s;
}

Status EventFile::LoadLocked(std::string_view text, const Landed& landed) {
  size_t pos = 0;
  size_t skipped = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // cut short by a crash: never acknowledged
    const std::string_view line = text.substr(pos, nl - pos);
    const auto offset = static_cast<int64_t>(pos);
    pos = nl + 1;
    if (line.starts_with(kBatchPrefix)) {
      auto b = models::ParseEventBatchLine(line);
      if (!b) {
        ++skipped;
        continue;
      }
      // An outcome line counts only for the batch just before it; one naming another batch is
      // ignored.
      if (!b->Outcome.empty()) {
        if (last_ && last_->id == b->Batch) SettleLocked(b->Outcome);
        continue;
      }
      // A batch begun while the one before is unsettled cannot come from this program;
      // what that one holds is shown rather than lost.
      if (last_ && last_->outcome.empty()) SettleLocked(kLanded);
      // The range starts empty, and its end moves on as the batch's events are indexed below.
      last_ = Batch{b->Batch, b->LandsAs, entries_.size(), entries_.size(), ""};
      next_id_ = std::max(next_id_, b->Batch + 1);  // a batch whose events a crash cut off
      continue;
    }
    auto e = models::ParseEventLine(line);
    if (!e) {
      ++skipped;
      continue;
    }
    // Events with no open batch before them are shown at once. An unreadable time becomes 0, which
    // time filters and Trim treat as 1970.
    const bool pending = last_ && last_->outcome.empty();
    IndexLocked(*e, base::ParseRFC3339Millis(e->Time).value_or(0), offset, line.size(),
                pending ? State::kPending : State::kShown);
    if (pending) last_->end = entries_.size();
  }
  if (skipped > 0) {
    base::Log("event file " + path_ + ": " + std::to_string(skipped) + " unreadable lines skipped");
  }
  bytes_ = static_cast<int64_t>(pos);
  if (pos < text.size()) {
    // The rest of a line whose write a crash cut short; the next line must not follow it.
    if (::truncate(path_.c_str(), static_cast<off_t>(pos)) != 0) {
      return Fail(models::ErrnoError("truncate", path_));
    }
  }
  if (last_ && last_->outcome.empty()) {
    SettleLocked(landed(last_->lands_as) ? kLanded : kNotLanded);
    // The verdict exists only in memory so far; clearing the flag makes the next Append or Flush
    // write it, so a later opening need not ask again.
    last_settled_on_disk_ = false;
  }
  return Ok();
}

// Gives the outcome line the file still lacks, or an empty string when there is no batch, it is
// unsettled, or its outcome is already written.
std::string EventFile::PendingLocked() const {
  if (!last_ || last_->outcome.empty() || last_settled_on_disk_) return {};
  return models::RenderEventBatchLine({last_->id, "", last_->outcome});
}

Status EventFile::Append(std::vector<models::Event>& events, std::string_view lands_as) {
  base::WriterLock lock(mu_);
  std::string out = PendingLocked();
  const int64_t first = next_id_;
  // The batch takes the ID of its first event: with next_id_ at 5, three events make batch 5 with
  // IDs 5, 6 and 7.
  out += models::RenderEventBatchLine({first, std::string(lands_as), ""});
  std::vector<std::pair<int64_t, size_t>> lines;  // offset and length of each event's line
  int64_t id = first;
  for (models::Event& e : events) {
    e.ID = id++;
    const std::string line = models::RenderEventLine(e);
    // Must run before the line joins `out`, whose size is then the distance from the old end of
    // file. With bytes_ at 1000 and 60 bytes in `out`, the event starts at 1060. The length leaves
    // out the newline.
    lines.emplace_back(bytes_ + static_cast<int64_t>(out.size()), line.size() - 1);
    out += line;
  }
  Status written = bytes_ == 0 && !FileExists(path_)
                       ? ReplaceFileSync(fs_, path_, out, kDataFileMode, dir_)
                       : fs_.AppendSync(path_, out);
  if (!written) return written;
  bytes_ += static_cast<int64_t>(out.size());
  // Taken before the loop below grows entries_, so the range covers just the new events.
  last_ = Batch{first, std::string(lands_as), entries_.size(), entries_.size() + events.size(), ""};
  last_settled_on_disk_ = false;
  for (size_t i = 0; i < events.size(); ++i) {
    IndexLocked(events[i], base::ParseRFC3339Millis(events[i].Time).value_or(0), lines[i].first,
                lines[i].second, State::kPending);
  }
  return Ok();
}

void EventFile::Settle(bool landed) {
  base::WriterLock lock(mu_);
  // Once an outcome is set, further calls change nothing.
  if (last_ && last_->outcome.empty()) SettleLocked(landed ? kLanded : kNotLanded);
}

Status EventFile::Flush() {
  base::WriterLock lock(mu_);
  const std::string line = PendingLocked();
  if (line.empty()) return Ok();
  // On failure the flag stays false, so a later Flush or Append tries the same line again.
  if (auto s = fs_.AppendSync(path_, line); !s) return s;
  bytes_ += static_cast<int64_t>(line.size());
  last_settled_on_disk_ = true;
  return Ok();
}

Result<EventPage> EventFile::Search(const EventFilter& f, int64_t start, int64_t count) const {
  EventPage page;
  std::vector<std::pair<int64_t, uint32_t>> wanted;  // offset and length of the page's lines
  // The lock is held until the lines are read: Trim writes the file anew, at other offsets.
  base::ReaderLock lock(mu_);
  {
    // A text no event uses selects nothing.
    std::optional<uint32_t> user, kind, object, owner;
    if (!f.user.empty()) user = Find(f.user);
    if (!f.object_kind.empty()) kind = Find(f.object_kind);
    if (!f.object_id.empty()) object = Find(f.object_id);
    if ((!f.user.empty() && !user) || (!f.object_kind.empty() && !kind) ||
        (!f.object_id.empty() && !object)) {
      return page;
    }
    // An unknown owner does not end the search as the other filters do, because events of the
    // listed types may still match; UINT32_MAX stands for an id no entry has.
    if (f.owner) owner = Find(*f.owner).value_or(UINT32_MAX);
    std::optional<uint32_t> type_kind = Find("type");
    std::vector<uint32_t> types;
    for (const std::string& t : f.types) {
      if (auto id = Find(t)) types.push_back(*id);
    }
    std::sort(types.begin(), types.end());
    std::vector<char> action_ok;
    if (!f.action_prefix.empty()) {
      // The prefix is tested once per distinct name, not once per event; an empty vector means no
      // filter.
      action_ok.resize(names_.size());
      for (size_t i = 0; i < names_.size(); ++i) {
        action_ok[i] = names_[i].starts_with(f.action_prefix) ? 1 : 0;
      }
    }
    // Entries are in file order, so walking backwards gives the latest written first.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      const Entry& e = *it;
      if (e.state != State::kShown) continue;
      if (user && e.actor != *user && e.owner != *user) continue;
      if (kind && e.kind != *kind) continue;
      if (object && e.object != *object) continue;
      if (!action_ok.empty() && !action_ok[e.action]) continue;
      // The range is half-open: an event at since_ms is in, one at until_ms is out.
      if (f.since_ms && e.at_ms < *f.since_ms) continue;
      if (f.until_ms && e.at_ms >= *f.until_ms) continue;
      if (owner && e.owner != *owner &&
          !(type_kind && e.kind == *type_kind &&
            std::binary_search(types.begin(), types.end(), e.object))) {
        continue;
      }
      // With start 20 and count 10, matches 20 to 29 (from 0) are taken. The loop runs on past
      // them because total counts every match. Subtracting avoids start + count, which could
      // overflow.
      if (page.total >= start && page.total - start < count) {
        wanted.emplace_back(e.offset, e.length);
      }
      ++page.total;
    }
  }
  // Returning here also spares opening a file that may not exist yet.
  if (wanted.empty()) return page;
  base::ScopedFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(models::ErrnoError("open", path_));
  std::string buf;
  for (const auto& [offset, length] : wanted) {
    buf.resize(length);
    const ssize_t n = ::pread(fd.get(), buf.data(), length, offset);
    if (n != static_cast<ssize_t>(length)) return Fail(models::ErrnoError("read", path_));
    auto e = models::ParseEventLine(buf);
    if (!e) return Fail(e.error());
    page.events.push_back(std::move(*e));
  }
  return page;
}

std::optional<int64_t> EventFile::Oldest() const {
  base::ReaderLock lock(mu_);
  if (entries_.empty()) return std::nullopt;
  // This is the first event in file order, whatever its state.
  return entries_.front().at_ms;
}

Result<size_t> EventFile::Trim(int64_t before_ms) {
  base::WriterLock lock(mu_);
  // Between a batch and its settling the file is not rewritten; the next call will.
  if (last_ && last_->outcome.empty()) return size_t{0};
  size_t drop = 0;
  // Checks every entry, so events need not be in time order.
  for (const Entry& e : entries_) drop += e.at_ms < before_ms ? 1 : 0;
  if (drop == 0) return size_t{0};
  base::ScopedFd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(models::ErrnoError("open", path_));
  const std::string tmp = path_ + ".tmp";
  auto out = fs_.NewWritableFile(tmp, kDataFileMode);
  if (!out) return Fail(out.error());
  // The events kept are written again in their order, each run of one state as a settled
  // batch of its own, so that hidden events stay hidden.
  std::vector<Entry> kept;
  std::string text;
  int64_t flushed = 0;  // bytes of the new file before `text`
  std::optional<Batch> last;
  auto settle_run = [&] {
    if (last) text += models::RenderEventBatchLine({last->id, "", last->outcome});
  };
  std::string line;
  for (const Entry& e : entries_) {
    if (e.at_ms < before_ms) continue;
    // A change of state closes one batch and opens the next. If 6 is shown, 7 hidden and 8 shown,
    // the new file holds batch 6 landed, 7 not landed and 8 landed.
    if (!last || (last->outcome == kLanded) != (e.state == State::kShown)) {
      settle_run();
      last = Batch{e.id, "", kept.size(), kept.size(),
                   e.state == State::kShown ? kLanded : kNotLanded};
      text += models::RenderEventBatchLine({e.id, "", ""});
    }
    line.resize(e.length);
    if (::pread(in.get(), line.data(), e.length, e.offset) != static_cast<ssize_t>(e.length)) {
      return Fail(models::ErrnoError("read", path_));
    }
    Entry& k = kept.emplace_back(e);
    // Counts both the bytes already handed to the file and those waiting in `text`, before this
    // line is added.
    k.offset = flushed + static_cast<int64_t>(text.size());
    last->end = kept.size();
    text += line;
    text += '\n';
    if (text.size() >= (1 << 20)) {
      if (auto a = (*out)->Append(text); !a) return Fail(a.error());
      flushed += static_cast<int64_t>(text.size());
      text.clear();
    }
  }
  settle_run();
  Status done = (*out)->Append(text);
  if (done) done = (*out)->Close();
  if (done) done = fs_.Rename(tmp, path_);
  if (done) done = fs_.SyncDir(dir_);
  if (!done) {
    (void)RemoveFile(tmp);
    return Fail(done.error());
  }
  // The copied entries keep their name ids, which stay valid as names_ is untouched. next_id_ is
  // not lowered either, so the IDs of dropped events are not given out again by this object.
  entries_ = std::move(kept);
  last_ = std::move(last);
  // Each run's outcome was written above; leaving this false would make the next Append write the
  // last one twice.
  last_settled_on_disk_ = true;
  bytes_ = flushed + static_cast<int64_t>(text.size());
  return drop;
}

}  // namespace meritbook::storage
