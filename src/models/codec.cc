/*
 * Turns records into JSON and back by walking one static table per record type, so writing,
 * reading, column listing and sort lookup share the same keys and order. Writing goes from
 * WriteRecord to WriteFields, which picks a WriteValue overload by each field's type; nested
 * records come back through WriteRecord. Reading mirrors this: RecordReader matches keys to table
 * entries and picks a Read overload. The streamed rendering of the dataset walks the same table
 * but drains its buffer between values and reuses text kept with chunks, so a change to one
 * writing path has to be matched in the other.
 */
#include "models/codec.h"

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "models/json_reader.h"

namespace meritbook::models {

namespace {

using json::Writer;

// Member is a pointer to one field of record R, of any type a record field may have.
template <class R>
using Member =
    std::variant<std::string R::*, int64_t R::*, bool R::*, std::optional<std::string> R::*,
                 std::vector<std::string> R::*, Shared<std::vector<DocType>> R::*,
                 Shared<UserMap> R::*, Shared<DocList> R::*, Shared<std::vector<Faq>> R::*,
                 Shared<std::vector<ExtRow>> R::*, Shared<SessionMap> R::*, Shared<AccountMap> R::*,
                 std::vector<EventChange> R::*>;

constexpr bool kOmitEmpty = true;

// Field: one JSON member of a record. Fields are listed in the order they are written.
template <class R>
struct Field {
  // A view, not a copy: it has to point at storage that lasts as long as the program, as the
  // string literals in the tables do. Column hands the same view out to callers.
  std::string_view key;
  // The alternative held here is what std::visit uses to choose the IsEmpty, WriteValue,
  // WriteStreamed and Read overloads. A visit is compiled for all alternatives even when R has no
  // such field, so a new field type needs both a WriteValue and a Read overload before anything
  // builds.
  Member<R> member;
  bool omit_empty = false;  // left out altogether when the text (or list) is empty
};

// FieldsOf is the one description of each record's JSON form.
template <class R>
std::span<const Field<R>> FieldsOf();

// Row order is output order, and a key is matched exactly when reading. Renaming a key here also
// renames the column that ColumnsOf reports, and data written under the old key is then skipped as
// an unknown member.
template <>
std::span<const Field<User>> FieldsOf<User>() {
  // Static because the returned span points into this array; an automatic array would be gone by
  // the time the caller walks it. The same holds for the other tables.
  static const Field<User> k[] = {
      {"vy_id", &User::VyID},
      {"vy_fio", &User::VyFio, kOmitEmpty},
      {"code", &User::Code},
      {"tutor", &User::Tutor},
      {"admin", &User::Admin},
      {"faculty", &User::Faculty},
      {"vy_lvl", &User::VyLvl, kOmitEmpty},
      {"vy_form", &User::VyForm, kOmitEmpty},
      {"vy_faculty", &User::VyFaculty, kOmitEmpty},
      {"vy_curs", &User::VyCurs, kOmitEmpty},
      {"vy_gt", &User::VyGt, kOmitEmpty},
      {"vy_gt_name", &User::VyGtName, kOmitEmpty},
      {"points", &User::Points},
      {"isPublished", &User::IsPublished},
      {"isPublic", &User::IsPublic},
      {"img", &User::Img},
  };
  return k;
}

template <>
std::span<const Field<UserDoc>> FieldsOf<UserDoc>() {
  static const Field<UserDoc> k[] = {
      {"id", &UserDoc::ID},
      {"vy_id", &UserDoc::VyID},
      {"name", &UserDoc::Name},
      {"desc", &UserDoc::Desc},
      {"date", &UserDoc::Date},
      {"type", &UserDoc::Type},
      {"link_url", &UserDoc::LinkURL},
      {"isDeleted", &UserDoc::IsDeleted},
  };
  return k;
}

// FindSortMember searches this table through ColumnsOf, so a key changed here also changes the
// name by which rows are ordered.
template <>
std::span<const Field<DocType>> FieldsOf<DocType>() {
  static const Field<DocType> k[] = {
      {"id", &DocType::ID},
      {"group_num", &DocType::GroupNum},
      {"criteria_num", &DocType::CriteriaNum},
      {"name", &DocType::Name},
      {"value", &DocType::Value},
      {"isDeleted", &DocType::IsDeleted},
  };
  return k;
}

template <>
std::span<const Field<Faq>> FieldsOf<Faq>() {
  static const Field<Faq> k[] = {
      {"id", &Faq::ID},       {"order", &Faq::Order},         {"name", &Faq::Name},
      {"value", &Faq::Value}, {"isDeleted", &Faq::IsDeleted},
  };
  return k;
}

// The three marked fields disappear from the output when empty. Reading such a row back finds no
// member and leaves the field as the fresh record had it, so the round trip loses nothing.
template <>
std::span<const Field<ExtRow>> FieldsOf<ExtRow>() {
  static const Field<ExtRow> k[] = {
      {"vy_id", &ExtRow::VyID},
      {"type", &ExtRow::Type},
      {"value", &ExtRow::Value},
      {"code", &ExtRow::Code},
      {"created_at", &ExtRow::CreatedAt, kOmitEmpty},
      {"expires_at", &ExtRow::ExpiresAt, kOmitEmpty},
      {"label", &ExtRow::Label, kOmitEmpty},
  };
  return k;
}

template <>
std::span<const Field<Session>> FieldsOf<Session>() {
  static const Field<Session> k[] = {
      {"vy_id", &Session::VyID},
      {"login", &Session::Login},
      {"created", &Session::Created, kOmitEmpty},
      {"last_used", &Session::LastUsed, kOmitEmpty},
      {"client", &Session::Client, kOmitEmpty},
      {"agent", &Session::Agent, kOmitEmpty},
  };
  return k;
}

template <>
std::span<const Field<Account>> FieldsOf<Account>() {
  static const Field<Account> k[] = {
      {"vy_id", &Account::VyID},
      {"role", &Account::Role},
      {"fio", &Account::Fio},
      {"hash", &Account::Hash},
      {"disabled", &Account::Disabled},
      {"created", &Account::Created},
      {"last_sign_in", &Account::LastSignIn},
  };
  return k;
}

// A wrapper with one member, which makes the top level of the accounts text an object {"accounts":
// ...} rather than the bare collection.
template <>
std::span<const Field<AccountFile>> FieldsOf<AccountFile>() {
  static const Field<AccountFile> k[] = {
      {"accounts", &AccountFile::Accounts},
  };
  return k;
}

template <>
std::span<const Field<SessionJournalHead>> FieldsOf<SessionJournalHead>() {
  static const Field<SessionJournalHead> k[] = {
      {"data_file_size", &SessionJournalHead::DataFileSize},
      {"data_file_crc32", &SessionJournalHead::DataFileCrc32},
  };
  return k;
}

template <>
std::span<const Field<SessionJournalEntry>> FieldsOf<SessionJournalEntry>() {
  static const Field<SessionJournalEntry> k[] = {
      {"sessions", &SessionJournalEntry::Sessions},
      {"ended", &SessionJournalEntry::Ended, kOmitEmpty},
  };
  return k;
}

template <>
std::span<const Field<EventChange>> FieldsOf<EventChange>() {
  static const Field<EventChange> k[] = {
      {"field", &EventChange::Field},
      {"old", &EventChange::Old, kOmitEmpty},
      {"old_chars", &EventChange::OldChars, kOmitEmpty},
      {"new", &EventChange::New, kOmitEmpty},
      {"new_chars", &EventChange::NewChars, kOmitEmpty},
  };
  return k;
}

template <>
std::span<const Field<EventBatch>> FieldsOf<EventBatch>() {
  static const Field<EventBatch> k[] = {
      {"batch", &EventBatch::Batch},
      {"lands_as", &EventBatch::LandsAs, kOmitEmpty},
      {"outcome", &EventBatch::Outcome, kOmitEmpty},
  };
  return k;
}

// The table's third row from the end shows that key and member name may differ: ObjectKind is
// written as "object". Code that looks fields up by name must use the key.
template <>
std::span<const Field<Event>> FieldsOf<Event>() {
  static const Field<Event> k[] = {
      {"id", &Event::ID},
      {"time", &Event::Time},
      {"actor_id", &Event::ActorID},
      {"actor", &Event::Actor},
      {"client", &Event::Client},
      {"action", &Event::Action},
      {"object", &Event::ObjectKind},
      {"object_id", &Event::ObjectID},
      {"owner_id", &Event::OwnerID, kOmitEmpty},
      {"changes", &Event::Changes, kOmitEmpty},
  };
  return k;
}

// This table and the next three serve writing alone: no parse function in this file builds these
// records, so their order and omissions matter to whoever receives the JSON, not to RecordReader.
template <>
std::span<const Field<ShareCodeInfo>> FieldsOf<ShareCodeInfo>() {
  static const Field<ShareCodeInfo> k[] = {
      {"code", &ShareCodeInfo::Code},
      {"created_at", &ShareCodeInfo::CreatedAt},
      {"expires_at", &ShareCodeInfo::ExpiresAt, kOmitEmpty},
      {"label", &ShareCodeInfo::Label, kOmitEmpty},
  };
  return k;
}

template <>
std::span<const Field<SessionInfo>> FieldsOf<SessionInfo>() {
  static const Field<SessionInfo> k[] = {
      {"id", &SessionInfo::ID},
      {"created", &SessionInfo::Created},
      {"last_used", &SessionInfo::LastUsed},
      {"client", &SessionInfo::Client},
      {"agent", &SessionInfo::Agent},
      {"current", &SessionInfo::Current},
  };
  return k;
}

template <>
std::span<const Field<LoginUserResponse>> FieldsOf<LoginUserResponse>() {
  using L = LoginUserResponse;
  static const Field<L> k[] = {
      {"id", &L::ID},       {"login", &L::Login}, {"fio", &L::Fio},         {"code", &L::Code},
      {"tutor", &L::Tutor}, {"admin", &L::Admin}, {"faculty", &L::Faculty}, {"type", &L::Type},
  };
  return k;
}

template <>
std::span<const Field<StorageDiag>> FieldsOf<StorageDiag>() {
  using D = StorageDiag;
  static const Field<D> k[] = {
      {"dir", &D::Dir},
      {"file", &D::File},
      {"dir_writable", &D::DirWritable},
      {"write_test_ok", &D::WriteTestOK},
      {"file_exists", &D::FileExists},
      {"file_writable", &D::FileWritable},
      {"config_storage_dir", &D::ConfigStorageDir},
      {"candidates", &D::Candidates, kOmitEmpty},
      {"ok", &D::OK},
  };
  return k;
}

// Leave these rows unmarked: RenderDataFile honours omit_empty through WriteFields, while
// RenderDataFileTo walks the table itself and ignores the mark, so a marked row could make the two
// renderings differ.
template <>
std::span<const Field<DataStore>> FieldsOf<DataStore>() {
  using D = DataStore;
  static const Field<D> k[] = {
      {"next_type_id", &D::NextTypeID},
      {"next_doc_id", &D::NextDocID},
      {"next_faq_id", &D::NextFaqID},
      {"user_doc_types", &D::UserDocTypes},
      {"users", &D::Users},
      {"user_docs", &D::UserDocs},
      {"faqs", &D::Faqs},
      {"ext", &D::Ext},
      {"sessions", &D::Sessions},
  };
  return k;
}

// ---- writing ----

bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(const std::vector<std::string>& v) { return v.empty(); }
bool IsEmpty(const std::vector<EventChange>& v) { return v.empty(); }
// Marked omit-when-empty, an absent text and a zero count are left out.
bool IsEmpty(const std::optional<std::string>& v) { return !v; }
bool IsEmpty(int64_t v) { return v == 0; }
// Catches the remaining field types. A bool comes here and not to the int64_t overload, because
// the template matches it exactly while int64_t would need a conversion; a false flag is therefore
// written even if marked. A Shared collection is not dropped either: absent shows as null.
template <class T>
bool IsEmpty(const T&) {
  return false;
}

// Bytes of a text that the writer escapes (1), or that start a UTF-8 sequence it checks
// (2); by escape_html.
struct TextBytes {
  // Row 0 is for plain output, row 1 for output that also escapes HTML characters. The values are
  // bits to be ORed together, so 1 and 2 can both show up in one result.
  unsigned char kind[2][256] = {};
  constexpr TextBytes() {
    for (int html = 0; html < 2; ++html) {
      for (int c = 0; c < 0x20; ++c) kind[html][c] = 1;
      kind[html][static_cast<unsigned char>('"')] = 1;
      kind[html][static_cast<unsigned char>('\\')] = 1;
      for (int c = 0x80; c < 0x100; ++c) kind[html][c] = 2;
    }
    // Row 1 alone gets these three. "a<b" thus scans to 0 with escape_html off and to 1 with it
    // on.
    for (char c : {'<', '>', '&'}) kind[1][static_cast<unsigned char>(c)] = 1;
  }
};
constexpr TextBytes kTextBytes;

// PlainText: the writer would copy `s` unchanged between its quotes (valid UTF-8, nothing
// to escape, no U+2028/U+2029).
bool PlainText(std::string_view s, bool escape_html) {
  const unsigned char* kind = kTextBytes.kind[escape_html ? 1 : 0];
  unsigned char seen = 0;
  // ORs the class of each byte without branching, so one pass tells which kinds occur. The cast
  // matters: where char is signed, a byte from 0x80 up would index before the table. "abc" gives
  // 0, a tab gives 1, and C3 A9 gives 2.
  for (char c : s) seen |= kind[static_cast<unsigned char>(c)];
  if (seen == 0) return true;
  // The escape bit decides before the costlier UTF-8 check, as such a text has to take the slow
  // path anyway.
  if (seen & 1) return false;
  // Invalid UTF-8 must not be copied as it stands, so it is left to Writer::String.
  if (!simdjson::validate_utf8(s.data(), s.size())) return false;
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  for (size_t i = s.find('\xE2'); i != std::string_view::npos; i = s.find('\xE2', i + 1)) {
    // In valid UTF-8 the byte E2 can only lead a three-byte sequence, so a hit is a real character
    // start. E2 82 AC passes and the search goes on from the next byte; E2 80 A8 stops it.
    if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return false;
    }
  }
  return true;
}

// Most texts need no escaping: they are copied whole rather than byte by byte.
void WriteValue(Writer& w, const std::string& v) {
  if (!PlainText(v, w.options().escape_html)) return w.String(v);
  // Kept per thread so its capacity is reused from one text to the next instead of allocating each
  // time. The quotes are added here because Raw receives the finished JSON value in one call.
  thread_local std::string quoted;
  quoted.assign(1, '"').append(v).push_back('"');
  w.Raw(quoted);
}
void WriteValue(Writer& w, int64_t v) {
  // The longest int64_t is -9223372036854775808, 20 characters, so to_chars cannot run out of room
  // and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.Raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}
void WriteValue(Writer& w, bool v) { w.Bool(v); }
void WriteValue(Writer& w, std::nullptr_t) { w.Null(); }
void WriteValue(Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}
void WriteValue(Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
void WriteValue(Writer& w, const std::vector<EventChange>& v) {
  w.BeginArray();
  for (const EventChange& c : v) WriteRecord(w, c);
  w.EndArray();
}
// Keeps absent and empty apart: an absent collection is null, a present one without elements is []
// or {}. Read for Shared restores the same difference.
template <class C>
void WriteValue(Writer& w, const Shared<C>& v) {
  if (!v.present()) {
    w.Null();
  } else {
    WriteRecord(w, v.get());
  }
}

// WriteFields writes a record by walking its field table.
template <class R>
void WriteFields(Writer& w, const R& r);

// FileOut gathers the pieces of RenderDataFileTo and hands them to the sink.
struct FileOut {
  // The size is tested only after a whole record, so the buffer runs past piece_size. The slack
  // usually saves a reallocation: for 1048576 it reserves 1048576 + 262144 + 4096 = 1314816 bytes.
  // The sink is held by reference and has to outlive this object.
  FileOut(const DataFileSink& s, size_t piece) : sink(s), piece_size(piece) {
    buf.reserve(piece_size + piece_size / 4 + 4096);
  }
  // Flush hands the buffer on once it holds a piece, or whatever it holds with `all`. The
  // writer only appends, so its buffer may be emptied between any two values.
  bool Flush(bool all) {
    // Once the sink has returned false, ok stays false and the sink is not called again, so
    // callers may go on calling Flush or Put without harm. An empty buffer is not offered as a
    // piece.
    if (ok && !buf.empty() && (all || buf.size() >= piece_size)) {
      ok = sink(buf);
      buf.clear();
    }
    return ok;
  }
  // Put hands on `text` after what the buffer holds, without copying it.
  bool Put(std::string_view text) {
    // The buffer goes first because it holds what precedes `text` in the output, such as the
    // collection's opening bracket. Handing on `text` first would swap the bytes.
    if (Flush(true) && !text.empty()) ok = sink(text);
    return ok;
  }
  const DataFileSink& sink;
  size_t piece_size;
  std::string buf;
  bool ok = true;
};

void WriteElement(Writer& w, const auto& record) { WriteRecord(w, record); }
// Elements of a map chunk are key and record pairs. This overload is more specialised than the one
// above and wins for them, but only when the key type is exactly std::string; a pair with a const
// key would go to the general one.
template <class T>
void WriteElement(Writer& w, const std::pair<std::string, T>& member) {
  w.Key(member.first);
  WriteRecord(w, member.second);
}

// ChunkText gives the rendering of a chunk's elements inside the container `w` has open,
// made on first use and kept with the chunk. Only the data file's rendering keeps one, at
// one depth, so the kept text always fits.
template <class E>
std::shared_ptr<const std::string> ChunkText(const Writer& w, const Chunk<E>& c) {
  // Nothing here compares the kept text with the items, so whatever changes a chunk's items must
  // also see that its rendering is dropped.
  if (auto kept = c.rendering.load()) return kept;
  std::string text;
  // A separate writer starts at the depth of `w`, so the elements get the indentation they would
  // have had if written in place.
  Writer part(text, w.options(), w.depth());
  for (const E& e : c.items) WriteElement(part, e);
  auto made = std::make_shared<const std::string>(std::move(text));
  // The new text is returned from `made` rather than loaded again, so the caller holds its own
  // reference whatever happens to the chunk's slot. Two callers that both find the slot empty each
  // render, with equal results.
  c.rendering.store(made);
  return made;
}

// WriteStreamed writes one member of the dataset for RenderDataFileTo, offering the pieces
// written so far to `out` after every record of a collection, or every chunk.
template <class V>
void WriteStreamed(Writer& w, const V& v, FileOut& out) {
  // Returns nothing on a stopped sink; RenderDataFileTo looks at out.ok after each member instead.
  WriteValue(w, v);
  out.Flush(false);
}
template <class T>
void WriteStreamed(Writer& w, const Shared<std::vector<T>>& v, FileOut& out) {
  if (!v.present()) return WriteStreamed(w, nullptr, out);
  w.BeginArray();
  for (const T& e : v.get()) {
    WriteRecord(w, e);
    // Leaves the array unclosed on purpose when the sink stops: the rendering is abandoned and no
    // more of it is handed on.
    if (!out.Flush(false)) return;
  }
  w.EndArray();
}
// Takes the chunked collections, recognised by their chunks() method; a plain vector has none and
// uses the overload above.
template <class C>
requires requires(const C& c) { c.chunks(); }
void WriteStreamed(Writer& w, const Shared<C>& v, FileOut& out) {
  if (!v.present()) return WriteStreamed(w, nullptr, out);
  // C is a list exactly when it is the ChunkedList of its own element type. Anything else with
  // chunks is written as an object.
  constexpr bool kMap = !std::is_same_v<C, ChunkedList<typename C::value_type>>;
  if constexpr (kMap) {
    w.BeginObject();
  } else {
    w.BeginArray();
  }
  for (const auto& chunk : v.get().chunks()) {
    std::shared_ptr<const std::string> text = ChunkText(w, *chunk);
    // The elements bypass `w`, so it has to be told how many are being added to the open
    // container. This must precede Put, which first sends out all that the writer has left in the
    // buffer and then the chunk's text.
    w.Splice(chunk->items.size());
    if (!out.Put(*text)) return;
  }
  if constexpr (kMap) {
    w.EndObject();
  } else {
    w.EndArray();
  }
}

template <class R>
void WriteFields(Writer& w, const R& r) {
  w.BeginObject();
  for (const Field<R>& f : FieldsOf<R>()) {
    std::visit(
        [&](auto mp) {
          const auto& v = r.*mp;
          // Tested before the key is written, since a key already in the output would need a value
          // after it.
          if (f.omit_empty && IsEmpty(v)) return;
          w.Key(f.key);
          WriteValue(w, v);
        },
        f.member);
  }
  w.EndObject();
}

// ---- reading ----

// RecordReader fills records straight from the JSON text by the strict rules of the data
// file: each field takes only its own JSON type or null, which leaves it at zero, absent or
// empty. Each Read returns false on the first fault; the json::Reader then says what it was
// and where.
class RecordReader {
 public:
  explicit RecordReader(json::Reader& in) : in_(in) {}

  // ReadRecord fills `r` from an object (null gives the zero record). Members that no field
  // names are checked and skipped.
  template <class R>
  bool ReadRecord(R& r) {
    // No other JSON value starts with n, so one character settles the choice and Literal checks
    // the rest. The assignment clears whatever the record held before. The Read overloads below
    // use the same test.
    if (in_.Peek() == 'n') {
      r = R{};
      return in_.Literal("null");
    }
    const std::span<const Field<R>> fields = FieldsOf<R>();
    size_t next = 0;  // files list members in field order: try the next field first
    // A member missing from the text leaves its field untouched, so callers pass a freshly made
    // record; otherwise old values would survive. A repeated member is read again over the first,
    // and the last one stays.
    return in_.ReadMembers([&](std::string& key) {
      const Field<R>* f = nullptr;
      // With fields id, vy_id, name and the text giving id, name: after id `next` is 1, name does
      // not match vy_id, the scan finds it at 2 and `next` becomes 3. Text in table order costs
      // one comparison per member.
      if (next < fields.size() && fields[next].key == key) {
        f = &fields[next];
      } else {
        for (const Field<R>& g : fields) {
          if (g.key == key) {
            f = &g;
            break;
          }
        }
      }
      // `next` is left alone here, so an unknown member between two known ones does not spoil the
      // guess for the second.
      if (f == nullptr) return in_.SkipValue();
      next = static_cast<size_t>(f - fields.data()) + 1;
      const bool ok = std::visit([&](auto mp) { return Read(r.*mp); }, f->member);
      // On failure each level passes its key to Within while the calls unwind, innermost first.
      return ok || in_.Within(key);
    });
  }

 private:
  // ---- values of the field kinds ----

  bool Read(std::string& v) {
    if (in_.Peek() == 'n') {
      v.clear();
      return in_.Literal("null");
    }
    return in_.ReadString(&v);
  }

  bool Read(int64_t& v) {
    if (in_.Peek() == 'n') {
      v = 0;
      return in_.Literal("null");
    }
    return in_.ReadInt64(v);
  }

  bool Read(bool& v) {
    if (in_.Peek() == 'n') {
      v = false;
      return in_.Literal("null");
    }
    return in_.ReadBool(v);
  }

  // Null gives no text, while "" gives a present, empty text. emplace creates the string first and
  // then fills it through the string overload.
  bool Read(std::optional<std::string>& v) {
    if (in_.Peek() == 'n') {
      v.reset();
      return in_.Literal("null");
    }
    return Read(v.emplace());
  }

  bool Read(std::vector<std::string>& v) {
    v.clear();
    return in_.ReadList([&] { return Read(v.emplace_back()); }, [&] { return v.size() - 1; });
  }

  bool Read(std::vector<EventChange>& v) {
    v.clear();
    if (in_.Peek() == 'n') return in_.Literal("null");
    return in_.ReadList([&] { return ReadRecord(v.emplace_back()); }, [&] { return v.size() - 1; });
  }

  // Elements gather in a local vector and are wrapped only when the list is complete, so a fault
  // midway leaves `v` as it was. emplace_back runs before the element is read, so size() - 1 is
  // the index of the element in hand: 2 while reading the third.
  template <class T>
  bool Read(Shared<std::vector<T>>& v) {
    if (in_.Peek() == 'n') {
      v.reset();
      return in_.Literal("null");
    }
    std::vector<T> out;
    if (!in_.ReadList([&] { return ReadRecord(out.emplace_back()); },
                      [&] { return out.size() - 1; })) {
      return false;
    }
    v = Shared<std::vector<T>>(std::move(out));
    return true;
  }

  // Works as for a plain vector, but the elements go into a ChunkedList, which the streamed
  // rendering can then handle chunk by chunk.
  template <class T>
  bool Read(Shared<ChunkedList<T>>& v) {
    if (in_.Peek() == 'n') {
      v.reset();
      return in_.Literal("null");
    }
    ChunkedList<T> out;
    if (!in_.ReadList([&] { return ReadRecord(out.emplace_back()); },
                      [&] { return out.size() - 1; })) {
      return false;
    }
    v = Shared<ChunkedList<T>>(std::move(out));
    return true;
  }

  template <class T, size_t N>
  bool Read(Shared<ChunkedMap<T, N>>& v) {
    if (in_.Peek() == 'n') {
      v.reset();
      return in_.Literal("null");
    }
    ChunkedMap<T, N> out;
    bool ok = in_.ReadMembers([&](std::string& key) {
      T rec;
      // The key is still needed here, so it is moved into the map only after the record has been
      // read.
      if (!ReadRecord(rec)) return in_.Within(key);
      // The file lists keys in ascending order, so each pair goes to the end without a
      // search; a repeated key keeps its last value.
      out.InsertOrAssign(std::move(key), std::move(rec));
      return true;
    });
    if (!ok) return false;
    v = Shared<ChunkedMap<T, N>>(std::move(out));
    return true;
  }

  json::Reader& in_;
};

Error Unreadable(std::string_view why) {
  return Error::Internal("unreadable data file: " + std::string(why));
}

// Shared by both ParseDataFile overloads, which differ only in where the input gets its bytes.
// Reader and RecordReader refer to the objects declared before them, so this order of declaration
// has to stay.
Result<DataStore> Parse(json::BufferedInput& in) {
  DataStore d;
  json::Reader reader(in);
  RecordReader records(reader);
  if (!reader.ReadWhole([&] { return records.ReadRecord(d); })) {
    return Fail(Unreadable(reader.Message()));
  }
  return d;
}

}  // namespace

// The list is built on the first call and kept for the life of the program, so the span stays
// valid; initialisation of a local static is thread-safe. get_if matches the exact field type:
// optional texts and lists of texts are left out, and ForEachText does not visit them.
template <class R>
std::span<std::string R::*const> TextMembers() {
  static const std::vector<std::string R::*> texts = [] {
    std::vector<std::string R::*> out;
    for (const Field<R>& f : FieldsOf<R>()) {
      if (auto* text = std::get_if<std::string R::*>(&f.member)) out.push_back(*text);
    }
    return out;
  }();
  return texts;
}
// The template body is in this file, so other files can link only against the record types
// instantiated here. A new record type needs its own line.
template std::span<std::string User::*const> TextMembers<User>();
template std::span<std::string UserDoc::*const> TextMembers<UserDoc>();
template std::span<std::string DocType::*const> TextMembers<DocType>();
template std::span<std::string Faq::*const> TextMembers<Faq>();
template std::span<std::string ExtRow::*const> TextMembers<ExtRow>();
template std::span<std::string Session::*const> TextMembers<Session>();
template std::span<std::string Account::*const> TextMembers<Account>();

// Fields that are neither text nor int64_t, such as a bool, are skipped without notice, so a table
// built from these columns would lack them.
template <class R>
std::span<const Column<R>> ColumnsOf() {
  static const std::vector<Column<R>> columns = [] {
    std::vector<Column<R>> out;
    for (const Field<R>& f : FieldsOf<R>()) {
      if (auto* text = std::get_if<std::string R::*>(&f.member)) {
        out.push_back({f.key, *text, f.omit_empty});
      } else if (auto* number = std::get_if<int64_t R::*>(&f.member)) {
        out.push_back({f.key, *number, f.omit_empty});
      }
    }
    return out;
  }();
  return columns;
}
template std::span<const Column<User>> ColumnsOf<User>();
template std::span<const Column<UserDoc>> ColumnsOf<UserDoc>();
template std::span<const Column<DocType>> ColumnsOf<DocType>();
template std::span<const Column<Faq>> ColumnsOf<Faq>();
template std::span<const Column<ExtRow>> ColumnsOf<ExtRow>();
template std::span<const Column<Session>> ColumnsOf<Session>();
template std::span<const Column<Account>> ColumnsOf<Account>();

// A linear search, adequate for tables of a few rows. An unknown key gives nullopt, so a key
// supplied by a caller can be checked by this lookup alone.
template <class R>
std::optional<ScalarMember<R>> FindSortMember(std::string_view key) {
  for (const Column<R>& c : ColumnsOf<R>()) {
    if (c.key == key) return c.member;
  }
  return std::nullopt;
}
template std::optional<ScalarMember<DocType>> FindSortMember<DocType>(std::string_view);
template std::optional<ScalarMember<Faq>> FindSortMember<Faq>(std::string_view);

// These thin overloads let WriteValue and the list and map templates in the header reach a record
// by its type, while the field tables stay private to this file.
void WriteRecord(Writer& w, const User& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const UserDoc& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const DocType& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const Faq& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const ExtRow& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const Session& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const ShareCodeInfo& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const SessionInfo& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const LoginUserResponse& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const StorageDiag& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const DataStore& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const Account& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const AccountFile& v) { WriteFields(w, v); }

std::string RenderAccountFile(const AccountFile& f) {
  std::string out;
  Writer w(out, json::kFile);
  WriteRecord(w, f);
  out.push_back('\n');
  return out;
}

Result<AccountFile> ParseAccountFile(std::string_view bytes) {
  AccountFile f;
  // Text that is empty or all white space, such as a lone line feed, gives the default record
  // without reaching the strict reader. ParseDataFile has no such shortcut.
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return f;
  json::BufferedInput in(bytes);
  json::Reader reader(in);
  RecordReader records(reader);
  if (!reader.ReadWhole([&] { return records.ReadRecord(f); })) {
    return Fail(Error::Internal("unreadable accounts file: " + reader.Message()));
  }
  return f;
}

// The two journal records are not declared in the header; RenderLine finds these overloads, and
// other files go through RenderJournalLine.
void WriteRecord(Writer& w, const SessionJournalHead& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const SessionJournalEntry& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const EventChange& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const Event& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const EventBatch& v) { WriteFields(w, v); }

namespace {

template <class R>
std::string RenderLine(const R& r) {
  std::string out;
  Writer w(out, json::kReply);
  WriteRecord(w, r);
  // This is the line's end mark. A line feed inside a text is below 0x20, so PlainText rejects it
  // and it goes to Writer::String, not into the line as a raw byte.
  out.push_back('\n');
  return out;
}

template <class R>
Result<R> ParseLine(std::string_view line) {
  R r;
  json::BufferedInput in(line);
  json::Reader reader(in);
  RecordReader records(reader);
  if (!reader.ReadWhole([&] { return records.ReadRecord(r); })) {
    return Fail(Error::Internal("unreadable line: " + reader.Message()));
  }
  return r;
}

}  // namespace

std::string RenderJournalLine(const SessionJournalHead& h) { return RenderLine(h); }
std::string RenderJournalLine(const SessionJournalEntry& e) { return RenderLine(e); }

Result<SessionJournalHead> ParseJournalHead(std::string_view line) {
  return ParseLine<SessionJournalHead>(line);
}

Result<SessionJournalEntry> ParseJournalEntry(std::string_view line) {
  return ParseLine<SessionJournalEntry>(line);
}

std::string RenderEventLine(const Event& e) { return RenderLine(e); }

Result<Event> ParseEventLine(std::string_view line) { return ParseLine<Event>(line); }

std::string RenderEventBatchLine(const EventBatch& b) { return RenderLine(b); }

Result<EventBatch> ParseEventBatchLine(std::string_view line) {
  return ParseLine<EventBatch>(line);
}

std::string RenderDataFile(const DataStore& d) {
  std::string out;
  Writer w(out, json::kFile);
  WriteRecord(w, d);
  return out;
}

bool RenderDataFileTo(const DataStore& d, const DataFileSink& sink, size_t piece_size) {
  // Declared before the writer, which appends to out.buf and so depends on it.
  FileOut out(sink, piece_size);
  Writer w(out.buf, json::kFile);
  w.BeginObject();
  for (const Field<DataStore>& f : FieldsOf<DataStore>()) {
    w.Key(f.key);  // no member of the dataset is left out when empty
    std::visit([&](auto mp) { WriteStreamed(w, d.*mp, out); }, f.member);
    // The writers above return early without a result, so this is where a stopped sink ends the
    // walk.
    if (!out.ok) return false;
  }
  w.EndObject();
  // The closing brace is still in the buffer, so there is a last piece to send however small the
  // dataset, and the sink's answer to it counts too.
  return out.Flush(true);
}

Result<DataStore> ParseDataFile(std::string_view bytes) {
  json::BufferedInput in(bytes);
  return Parse(in);
}

Result<DataStore> ParseDataFile(const DataFileSource& source) {
  json::BufferedInput in(source);
  return Parse(in);
}

}  // namespace meritbook::models
