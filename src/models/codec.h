// codec.h: the JSON form of every record, described once per record in codec.cc
// (key, member, omit-when-empty) and walked by one generic reader and one generic writer.
//
//   std::string file = models::RenderDataFile(data);           // exact data.json bytes
//   models::Result<models::DataStore> d = models::ParseDataFile(file);
//   json::Value v = models::ToValue(user);                      // a record inside a reply
//
// A data file of tens of megabytes is better streamed than held whole: RenderDataFileTo hands
// the rendering out in pieces, and ParseDataFile also reads from a DataFileSource (a file
// descriptor, say) through a small buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "models/error.h"
#include "models/json.h"
#include "models/json_reader.h"
#include "models/records.h"

namespace meritbook::models {

// WriteRecord writes a record in its JSON form: fields in declaration order under their keys,
// texts marked omit-when-empty left out when empty.
void WriteRecord(json::Writer& w, const User& v);
void WriteRecord(json::Writer& w, const UserDoc& v);
void WriteRecord(json::Writer& w, const DocType& v);
void WriteRecord(json::Writer& w, const Faq& v);
void WriteRecord(json::Writer& w, const ExtRow& v);
void WriteRecord(json::Writer& w, const Session& v);
void WriteRecord(json::Writer& w, const ShareCodeInfo& v);
void WriteRecord(json::Writer& w, const SessionInfo& v);
void WriteRecord(json::Writer& w, const LoginUserResponse& v);
void WriteRecord(json::Writer& w, const StorageDiag& v);
void WriteRecord(json::Writer& w, const DataStore& v);
void WriteRecord(json::Writer& w, const Account& v);
void WriteRecord(json::Writer& w, const AccountFile& v);
void WriteRecord(json::Writer& w, const EventChange& v);
void WriteRecord(json::Writer& w, const Event& v);
void WriteRecord(json::Writer& w, const EventBatch& v);

// Lists are arrays ([] when empty); string-keyed maps are objects with sorted keys.
template <class T>
void WriteRecord(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteRecord(w, e);
  w.EndArray();
}
template <class T>
void WriteRecord(json::Writer& w, const ChunkedList<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteRecord(w, e);
  w.EndArray();
}
template <class M>
void WriteMapRecord(json::Writer& w, const M& m) {
  w.BeginObject();
  for (const auto& [k, e] : m) {
    w.Key(k);
    WriteRecord(w, e);
  }
  w.EndObject();
}
template <class T>
void WriteRecord(json::Writer& w, const std::map<std::string, T>& m) {
  WriteMapRecord(w, m);
}
template <class T, size_t N>
void WriteRecord(json::Writer& w, const ChunkedMap<T, N>& m) {
  WriteMapRecord(w, m);
}

// ToValue wraps a record, or a list or map of records, for use inside a reply Value.
template <class T>
json::Value ToValue(T v) {
  return json::Value::Custom([v = std::move(v)](json::Writer& w) { WriteRecord(w, v); });
}

// TextMembers lists the text (std::string) fields of record R in the order of its JSON form,
// taken from the same description the reader and writer walk. Defined for the records of the
// dataset: User, UserDoc, DocType, Faq, ExtRow and Session.
template <class R>
std::span<std::string R::*const> TextMembers();

// ForEachText calls `fn` with each text field of `r`, as a std::string& (const when `r` is),
// so that code over every text of a record needs no list of its own.
//
//   models::ForEachText(user, [](std::string& s) { s = base::SanitizeUtf8(s); });
template <class R, class F>
void ForEachText(R& r, F&& fn) {
  for (std::string std::remove_const_t<R>::*text : TextMembers<std::remove_const_t<R>>()) {
    fn(r.*text);
  }
}

// ScalarMember is a text or integer field of record R: what rows can be ordered by, and
// what a table column holds.
template <class R>
using ScalarMember = std::variant<std::string R::*, int64_t R::*>;

// FindSortMember looks up the field that R's JSON form writes under `key` ("group_num" is
// DocType::GroupNum), in the same description the reader and writer walk. None when no field
// has that key or the field is neither a text nor an integer. Defined for DocType and Faq, the
// rows of the catalogue lists.
template <class R>
std::optional<ScalarMember<R>> FindSortMember(std::string_view key);

// Column is a text or integer field of a dataset record under its JSON key: the columns of
// a store that keeps records in tables, named like the keys.
template <class R>
struct Column {
  std::string_view key;
  ScalarMember<R> member;
  bool omit_empty = false;  // the JSON form leaves the text out when empty
};

// ColumnsOf lists R's text and integer fields in the order of its JSON form, from the same
// description the reader and writer walk. Defined for User, UserDoc, DocType, Faq, ExtRow,
// Session and Account, whose fields are all texts and integers.
template <class R>
std::span<const Column<R>> ColumnsOf();

// RenderDataFile renders the dataset in the exact form of data.json: two-space indent,
// "<", ">", "&" escaped, absent collections as null, no final line feed.
std::string RenderDataFile(const DataStore& d);

// DataFileSink takes the next piece of a rendering; false stops the rendering.
using DataFileSink = std::function<bool(std::string_view piece)>;

// RenderDataFileTo renders like RenderDataFile, handing the bytes to `sink` in pieces of
// about `piece_size` bytes (one record, or one chunk of a chunked collection, may make a
// piece longer), so the whole text never exists in memory. The rendering of each chunk is
// kept with the chunk and handed out again by later calls instead of rendering it anew
// (see chunked.h); a chunk that changed renders again. Returns false when the sink stopped
// it.
bool RenderDataFileTo(const DataStore& d, const DataFileSink& sink, size_t piece_size = 1 << 20);

// ParseDataFile reads data.json strictly. Any value of the wrong JSON type, a number with a
// fraction or exponent or beyond 64 bits, a byte-order mark, or trailing content makes the
// whole file unreadable (an error). null and {} give an empty dataset. Unknown members are
// ignored; a missing or null member leaves its field at zero / absent / empty. Invalid
// UTF-8 inside strings, and an escaped surrogate that is not half of a pair, read as U+FFFD.
// Absent maps and lists stay absent: the store decides which to fill. Error texts begin
// with "unreadable data file: " and name the offending value's path or the byte offset.
Result<DataStore> ParseDataFile(std::string_view bytes);

// DataFileSource supplies the bytes of a data file in order: it fills up to `n` bytes at
// `buf` and returns how many it gave, 0 at the end, or -1 when it failed.
using DataFileSource = json::ByteSource;

// ParseDataFile reads a data file from `source` by the same rules, holding only a small
// buffer of it at a time. When the source fails the result is an error as well; the source
// knows why.
Result<DataStore> ParseDataFile(const DataFileSource& source);

// RenderAccountFile renders accounts.json: the accounts by login name, indented like
// data.json.
std::string RenderAccountFile(const AccountFile& f);

// ParseAccountFile reads accounts.json by the strict rules of ParseDataFile; an empty
// text or null gives no accounts. Error texts begin with "unreadable accounts file: ".
Result<AccountFile> ParseAccountFile(std::string_view bytes);

// RenderJournalLine renders one line of the session journal: the record in the compact
// form, then a line feed.
std::string RenderJournalLine(const SessionJournalHead& h);
std::string RenderJournalLine(const SessionJournalEntry& e);

// ParseJournalHead and ParseJournalEntry read one line of the session journal (without its
// line feed) by the strict rules of ParseDataFile. Error texts begin with "unreadable
// session journal line: ".
Result<SessionJournalHead> ParseJournalHead(std::string_view line);
Result<SessionJournalEntry> ParseJournalEntry(std::string_view line);

// RenderEventLine renders one event of the audit trail as one line: the compact JSON form
// of the record and a line feed. ParseEventLine reads one back (without its line feed).
// Errors: a line that is not such a record (kInternal).
std::string RenderEventLine(const Event& e);
Result<Event> ParseEventLine(std::string_view line);
// The same for the lines of the event file that begin and settle a batch of events.
std::string RenderEventBatchLine(const EventBatch& b);
Result<EventBatch> ParseEventBatchLine(std::string_view line);

}  // namespace meritbook::models
