/*
 * Turns the difference between two session maps into one journal line, and replays such lines onto
 * a dataset at load. Replay first matches the head line's size and CRC against the data file, then
 * applies the entries in file order, so a later line overrides an earlier one for the same key.
 */
#include "storage/session_journal.h"

#include <string>
#include <utility>

#include "models/codec.h"

namespace meritbook::storage {

std::string SessionJournalHeadLine(int64_t size, uint32_t crc) {
  return models::RenderJournalLine(models::SessionJournalHead{size, crc});
}

std::optional<std::string> SessionJournalLine(const models::SessionMap& before,
                                              const models::SessionMap& after) {
  models::SessionJournalEntry e;
  models::SessionMap stored;
  bool any = false;
  models::DiffMaps(
      before, after,
      [&](const std::string& key, const models::Session& s) {
        stored.InsertOrAssign(key, s);  // keys come in ascending order: appended
        any = true;
      },
      [&](const std::string& key) {
        e.Ended.push_back(key);
        any = true;
      });
  if (!any) return std::nullopt;
  e.Sessions = std::move(stored);
  return models::RenderJournalLine(e);
}

JournalReplay ReplaySessionJournal(std::string_view text, int64_t size, uint32_t crc,
                                   models::DataStore& d) {
  JournalReplay r;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return r;
  auto head = models::ParseJournalHead(text.substr(0, nl));
  if (!head || head->DataFileSize != size || head->DataFileCrc32 != int64_t{crc}) return r;
  r.kind = JournalReplay::kApplied;
  size_t line_no = 1;
  // Each step resumes after the newline last found: for "H\nA\n", at is 2, then 4, which ends the
  // loop.
  for (size_t at = nl + 1; at < text.size(); at = nl + 1) {
    ++line_no;
    nl = text.find('\n', at);
    // An unterminated tail is not parsed, even if it looks complete. Entries applied before it
    // stay in the dataset.
    if (nl == std::string_view::npos) {
      r.kind = JournalReplay::kStopped;
      r.problem = "line " + std::to_string(line_no) + " is cut short";
      return r;
    }
    auto entry = models::ParseJournalEntry(text.substr(at, nl - at));
    if (!entry) {
      r.kind = JournalReplay::kStopped;
      r.problem = "line " + std::to_string(line_no) + ": " + entry.error().message;
      return r;
    }
    models::SessionMap& sessions = d.Sessions.mut();
    // Ended keys go first, so a key also listed in Sessions ends up present.
    for (const std::string& key : entry->Ended) sessions.erase(key);
    if (entry->Sessions.present()) {
      for (const auto& [key, s] : entry->Sessions.get()) sessions[key] = s;
    }
    ++r.entries;
  }
  return r;
}

}  // namespace meritbook::storage
