#include "models/codec.h"

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>

#include "base/text.h"

namespace meritbook::models {

namespace {

using json::Writer;

// Member is a pointer to one field of record R, of any type a record field may have.
template <class R>
using Member = std::variant<std::string R::*, int64_t R::*, bool R::*,
                            std::optional<std::string> R::*, std::vector<std::string> R::*,
                            Shared<std::vector<DocType>> R::*, Shared<UserMap> R::*,
                            Shared<std::vector<UserDoc>> R::*, Shared<std::vector<Faq>> R::*,
                            Shared<std::vector<ExtRow>> R::*, Shared<SessionMap> R::*>;

constexpr bool kOmitEmpty = true;

// Field: one JSON member of a record. Fields are listed in the order they are written.
template <class R>
struct Field {
  std::string_view key;
  Member<R> member;
  bool omit_empty = false;  // left out altogether when the text (or list) is empty
};

// FieldsOf is the one description of each record's JSON form.
template <class R>
std::span<const Field<R>> FieldsOf();

template <>
std::span<const Field<User>> FieldsOf<User>() {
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

template <>
std::span<const Field<ExtRow>> FieldsOf<ExtRow>() {
  static const Field<ExtRow> k[] = {
      {"vy_id", &ExtRow::VyID},
      {"type", &ExtRow::Type},
      {"value", &ExtRow::Value},
      {"code", &ExtRow::Code},
      {"created_at", &ExtRow::CreatedAt, kOmitEmpty},
  };
  return k;
}

template <>
std::span<const Field<Session>> FieldsOf<Session>() {
  static const Field<Session> k[] = {
      {"vy_id", &Session::VyID},
      {"login", &Session::Login},
  };
  return k;
}

template <>
std::span<const Field<ShareCodeInfo>> FieldsOf<ShareCodeInfo>() {
  static const Field<ShareCodeInfo> k[] = {
      {"code", &ShareCodeInfo::Code},
      {"created_at", &ShareCodeInfo::CreatedAt},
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
template <class T>
bool IsEmpty(const T&) {
  return false;
}

// Bytes of a text that the writer escapes (1), or that start a UTF-8 sequence it checks
// (2); by escape_html.
struct TextBytes {
  unsigned char kind[2][256] = {};
  constexpr TextBytes() {
    for (int html = 0; html < 2; ++html) {
      for (int c = 0; c < 0x20; ++c) kind[html][c] = 1;
      kind[html][static_cast<unsigned char>('"')] = 1;
      kind[html][static_cast<unsigned char>('\\')] = 1;
      for (int c = 0x80; c < 0x100; ++c) kind[html][c] = 2;
    }
    for (char c : {'<', '>', '&'}) kind[1][static_cast<unsigned char>(c)] = 1;
  }
};
constexpr TextBytes kTextBytes;

// PlainText: the writer would copy `s` unchanged between its quotes (valid UTF-8, nothing
// to escape, no U+2028/U+2029).
bool PlainText(std::string_view s, bool escape_html) {
  const unsigned char* kind = kTextBytes.kind[escape_html ? 1 : 0];
  unsigned char seen = 0;
  for (char c : s) seen |= kind[static_cast<unsigned char>(c)];
  if (seen == 0) return true;
  if (seen & 1) return false;
  if (!simdjson::validate_utf8(s.data(), s.size())) return false;
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  for (size_t i = s.find('\xE2'); i != std::string_view::npos; i = s.find('\xE2', i + 1)) {
    if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return false;
    }
  }
  return true;
}

// Most texts need no escaping: they are copied whole rather than byte by byte.
void WriteValue(Writer& w, const std::string& v) {
  if (!PlainText(v, w.options().escape_html)) return w.String(v);
  thread_local std::string quoted;
  quoted.assign(1, '"').append(v).push_back('"');
  w.Raw(quoted);
}
void WriteValue(Writer& w, int64_t v) {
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

// WriteStreamed writes one member of the dataset for RenderDataFileTo, offering the pieces
// written so far to `flush` after every record of a collection.
template <class V, class F>
void WriteStreamed(Writer& w, const V& v, F& flush) {
  WriteValue(w, v);
  flush(false);
}
template <class T, class F>
void WriteStreamed(Writer& w, const Shared<std::vector<T>>& v, F& flush) {
  if (!v.present()) return WriteStreamed(w, nullptr, flush);
  w.BeginArray();
  for (const T& e : v.get()) {
    WriteRecord(w, e);
    if (!flush(false)) return;
  }
  w.EndArray();
}
template <class T, class F>
void WriteStreamed(Writer& w, const Shared<std::map<std::string, T>>& v, F& flush) {
  if (!v.present()) return WriteStreamed(w, nullptr, flush);
  w.BeginObject();
  for (const auto& [k, e] : v.get()) {
    w.Key(k);
    WriteRecord(w, e);
    if (!flush(false)) return;
  }
  w.EndObject();
}

template <class R>
void WriteFields(Writer& w, const R& r) {
  w.BeginObject();
  for (const Field<R>& f : FieldsOf<R>()) {
    std::visit(
        [&](auto mp) {
          const auto& v = r.*mp;
          if (f.omit_empty && IsEmpty(v)) return;
          w.Key(f.key);
          WriteValue(w, v);
        },
        f.member);
  }
  w.EndObject();
}

// ---- reading ----

// The read buffer starts small (a small file costs little) and grows while reads fill it.
constexpr size_t kFirstChunk = size_t{64} << 10;
constexpr size_t kReadChunk = size_t{1} << 20;
// As deep as simdjson, which read these files before: deeper nesting is refused, not
// followed into a stack overflow.
constexpr size_t kMaxDepth = 1024;

// Input gives the parser the bytes of the file, either all in memory or pulled from a
// source into a buffer that keeps the unread rest and grows only for a longer token.
class Input {
 public:
  explicit Input(std::string_view all) : data_(all.data()), len_(all.size()), eof_(true) {}
  explicit Input(const DataFileSource& src) : src_(&src) {}

  // Peek gives the next byte, or -1 at the end.
  int Peek() {
    if (pos_ == len_ && !Fill()) return -1;
    return static_cast<unsigned char>(data_[pos_]);
  }
  // Have makes at least `n` bytes available at the read position, if the input has them.
  bool Have(size_t n) {
    while (len_ - pos_ < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  const char* Cur() const { return data_ + pos_; }
  size_t Left() const { return len_ - pos_; }
  void Skip(size_t n) { pos_ += n; }
  uint64_t Offset() const { return consumed_ + pos_; }
  bool SourceFailed() const { return failed_; }

  void SkipSpace() {
    for (;;) {
      while (pos_ < len_) {
        char c = data_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos_;
      }
      if (!Fill()) return;
    }
  }

  // Fill reads more, keeping the unread bytes. False at the end of the input.
  bool Fill() {
    if (eof_) return false;
    const size_t rest = len_ - pos_;
    if (pos_ > 0) {
      if (rest > 0) std::memmove(buf_.data(), buf_.data() + pos_, rest);
      consumed_ += pos_;
      pos_ = 0;
      len_ = rest;
    }
    if (buf_.empty()) {
      Grow(kFirstChunk);
    } else if (len_ == buf_.size() || (last_full_ && buf_.size() < kReadChunk)) {
      Grow(buf_.size() * 2);  // a token longer than the buffer, or a long file
    }
    data_ = buf_.data();
    const size_t room = buf_.size() - len_;
    std::ptrdiff_t n = (*src_)(buf_.data() + len_, room);
    if (n <= 0) {
      failed_ = n < 0;
      eof_ = true;
      return false;
    }
    last_full_ = static_cast<size_t>(n) == room;
    len_ += static_cast<size_t>(n);
    return true;
  }

 private:
  // Grow enlarges the buffer, keeping its bytes; the new room is not zeroed.
  void Grow(size_t size) {
    buf_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
  }

  const DataFileSource* src_ = nullptr;
  std::string buf_;
  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t consumed_ = 0;  // bytes dropped from the front of the buffer
  bool eof_ = false;
  bool failed_ = false;
  bool last_full_ = false;  // the last read filled all the room it was given
};

// EscapedUnit reads the four hex digits of a \u escape at p (the backslash); -1 when there
// is no such escape.
int EscapedUnit(const char* p) {
  if (p[0] != '\\' || p[1] != 'u') return -1;
  int v = 0;
  for (int k = 2; k < 6; ++k) {
    int d = base::HexDigitValue(p[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes that end a plain run inside a string: the quote, the backslash, control characters.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

// Reader fills records straight from the JSON text by the strict rules of the data file,
// without building a document first. Each Read returns false on the first fault; `what`
// and `path` then say what and where it was.
class Reader {
 public:
  explicit Reader(Input& in) : in_(in) {}

  // ReadRoot reads the whole input as one record: white space around it, nothing after.
  template <class R>
  bool ReadRoot(R& r) {
    in_.SkipSpace();
    if (in_.Peek() < 0) return Syntax("no JSON value");
    if (!ReadRecord(r)) return false;
    in_.SkipSpace();
    if (in_.Peek() >= 0) return Syntax("content after the JSON value");
    return true;
  }

  std::string Message() const {
    std::string where;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (!where.empty()) where.push_back('/');
      where.append(*it);
    }
    return where.empty() ? what_ : where + ": " + what_;
  }

 private:
  // ---- values of the field kinds ----

  bool Read(std::string& v) {
    int c = in_.Peek();
    if (c == 'n') {
      v.clear();
      return Literal("null");
    }
    if (c != '"') return Kind("expected text");
    in_.Skip(1);
    v.clear();
    return ReadString(&v);
  }

  bool Read(int64_t& v) {
    int c = in_.Peek();
    if (c == 'n') {
      v = 0;
      return Literal("null");
    }
    if (c != '-' && (c < '0' || c > '9')) return Kind("expected a number");
    bool integral = false;
    if (!ReadNumber(&integral)) return false;
    if (!integral) return Fail("number with a fraction or an exponent");
    if (!ParseInt64(num_, v)) return Fail("number beyond the 64-bit range");
    return true;
  }

  bool Read(bool& v) {
    int c = in_.Peek();
    if (c == 'n') {
      v = false;
      return Literal("null");
    }
    if (c == 't') {
      v = true;
      return Literal("true");
    }
    if (c == 'f') {
      v = false;
      return Literal("false");
    }
    return Kind("expected a boolean");
  }

  bool Read(std::optional<std::string>& v) {
    if (in_.Peek() == 'n') {
      v.reset();
      return Literal("null");
    }
    return Read(v.emplace());
  }

  bool Read(std::vector<std::string>& v) {
    v.clear();
    return ReadList([&] { return Read(v.emplace_back()); }, [&] { return v.size() - 1; });
  }

  template <class T>
  bool Read(Shared<std::vector<T>>& v) {
    if (in_.Peek() == 'n') {
      v.reset();
      return Literal("null");
    }
    std::vector<T> out;
    if (!ReadList([&] { return ReadRecord(out.emplace_back()); }, [&] { return out.size() - 1; })) {
      return false;
    }
    v = Shared<std::vector<T>>(std::move(out));
    return true;
  }

  template <class T>
  bool Read(Shared<std::map<std::string, T>>& v) {
    int c = in_.Peek();
    if (c == 'n') {
      v.reset();
      return Literal("null");
    }
    if (c != '{') return Kind("expected an object");
    std::map<std::string, T> out;
    bool ok = ReadMembers([&](std::string& key) {
      T rec;
      if (!ReadRecord(rec)) return Within(key);
      // The file lists keys in ascending order, so the hint makes each insertion O(1); a
      // repeated key keeps its last value.
      out.insert_or_assign(out.end(), std::move(key), std::move(rec));
      return true;
    });
    if (!ok) return false;
    v = Shared<std::map<std::string, T>>(std::move(out));
    return true;
  }

  // ReadRecord fills `r` from an object (null gives the zero record). Members that no field
  // names are checked and skipped.
  template <class R>
  bool ReadRecord(R& r) {
    int c = in_.Peek();
    if (c == 'n') {
      r = R{};
      return Literal("null");
    }
    if (c != '{') return Kind("expected an object");
    const std::span<const Field<R>> fields = FieldsOf<R>();
    size_t next = 0;  // files list members in field order: try the next field first
    return ReadMembers([&](std::string& key) {
      const Field<R>* f = nullptr;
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
      if (f == nullptr) return SkipValue();
      next = static_cast<size_t>(f - fields.data()) + 1;
      const bool ok = std::visit([&](auto mp) { return Read(r.*mp); }, f->member);
      return ok || Within(key);
    });
  }

  // ---- structure ----

  // ReadList reads an array whose next byte is '[', calling `element` for each element at
  // its first byte; `index` names the element that failed.
  template <class E, class I>
  bool ReadList(E&& element, I&& index) {
    if (in_.Peek() != '[') return Kind("expected a list");
    in_.Skip(1);
    if (!Enter()) return false;
    in_.SkipSpace();
    if (in_.Peek() == ']') {
      in_.Skip(1);
      --depth_;
      return true;
    }
    for (;;) {
      in_.SkipSpace();
      if (!element()) return Within(std::to_string(index()));
      in_.SkipSpace();
      int c = in_.Peek();
      in_.Skip(c >= 0 ? 1 : 0);
      if (c == ']') break;
      if (c != ',') return Syntax("expected ',' or ']'");
    }
    --depth_;
    return true;
  }

  // ReadMembers reads an object whose next byte is '{', calling `member` with each key
  // (which it may take) at the first byte of the member's value.
  template <class M>
  bool ReadMembers(M&& member) {
    in_.Skip(1);
    if (!Enter()) return false;
    in_.SkipSpace();
    if (in_.Peek() == '}') {
      in_.Skip(1);
      --depth_;
      return true;
    }
    std::string key;
    for (;;) {
      in_.SkipSpace();
      if (!ReadKey(key)) return false;
      in_.SkipSpace();
      if (!member(key)) return false;
      in_.SkipSpace();
      int c = in_.Peek();
      in_.Skip(c >= 0 ? 1 : 0);
      if (c == '}') break;
      if (c != ',') return Syntax("expected ',' or '}'");
    }
    --depth_;
    return true;
  }

  // ReadKey reads `"key" :`, leaving the input at the value.
  bool ReadKey(std::string& key) {
    if (in_.Peek() != '"') return Syntax("expected a member name");
    in_.Skip(1);
    key.clear();
    if (!ReadString(&key)) return false;
    in_.SkipSpace();
    if (in_.Peek() != ':') return Syntax("expected ':'");
    in_.Skip(1);
    in_.SkipSpace();
    return true;
  }

  bool Enter() {
    if (++depth_ > kMaxDepth) return Syntax("nested too deeply");
    return true;
  }

  // SkipValue checks one value of any kind and drops it, without recursion.
  bool SkipValue() {
    std::string closers;  // the closing bytes of the open containers, innermost last
    for (;;) {
      // At the first byte of a value.
      in_.SkipSpace();
      int c = in_.Peek();
      bool opened = false;
      if (c == '{' || c == '[') {
        in_.Skip(1);
        if (!Enter()) return false;
        in_.SkipSpace();
        const char close = c == '{' ? '}' : ']';
        if (in_.Peek() == close) {
          in_.Skip(1);
          --depth_;
        } else {
          closers.push_back(close);
          if (c == '{' && !ReadKey(skip_key_)) return false;
          opened = true;
        }
      } else if (c == '"') {
        in_.Skip(1);
        if (!ReadString(nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        bool integral = false;
        if (!ReadNumber(&integral)) return false;
      } else if (c == 't') {
        if (!Literal("true")) return false;
      } else if (c == 'f') {
        if (!Literal("false")) return false;
      } else if (c == 'n') {
        if (!Literal("null")) return false;
      } else {
        return Syntax("expected a JSON value");
      }
      if (opened) continue;
      // After a value: close containers or go on to the next element or member.
      for (;;) {
        if (closers.empty()) return true;
        in_.SkipSpace();
        int d = in_.Peek();
        if (d == closers.back()) {
          in_.Skip(1);
          closers.pop_back();
          --depth_;
          continue;
        }
        if (d != ',')
          return Syntax(closers.back() == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
        in_.Skip(1);
        in_.SkipSpace();
        if (closers.back() == '}' && !ReadKey(skip_key_)) return false;
        break;
      }
    }
  }

  // ---- tokens ----

  // ReadString reads the rest of a string after its opening quote into `out` (or drops it
  // when `out` is null). Invalid UTF-8 becomes U+FFFD byte by byte; an escaped surrogate
  // that is not half of a pair becomes U+FFFD too.
  bool ReadString(std::string* out) {
    for (;;) {
      const char* p = in_.Cur();
      const size_t n = in_.Left();
      size_t i = 0;
      while (i < n && !kStringStops.stop[static_cast<unsigned char>(p[i])]) ++i;
      if (out != nullptr) out->append(p, i);
      in_.Skip(i);
      if (i == n) {
        if (!in_.Fill()) return Syntax("unterminated string");
        continue;
      }
      const char c = p[i];
      if (c == '"') {
        in_.Skip(1);
        break;
      }
      if (c != '\\') return Syntax("control character in a string");
      if (!Escape(out)) return false;
    }
    if (out != nullptr && !simdjson::validate_utf8(out->data(), out->size())) {
      *out = base::SanitizeUtf8(*out);
    }
    return true;
  }

  // Escape reads one escape at the backslash.
  bool Escape(std::string* out) {
    if (!in_.Have(2)) return Syntax("unterminated string");
    const char e = in_.Cur()[1];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return Syntax("invalid escape in a string");
    }
    if (e != 'u') {
      if (out != nullptr) out->push_back(plain);
      in_.Skip(2);
      return true;
    }
    if (!in_.Have(6)) return Syntax("unterminated string");
    const int unit = EscapedUnit(in_.Cur());
    if (unit < 0) return Syntax("invalid \\u escape in a string");
    uint32_t cp = static_cast<uint32_t>(unit);
    size_t used = 6;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      cp = 0xFFFD;
      if (unit <= 0xDBFF && in_.Have(12)) {
        const int low = EscapedUnit(in_.Cur() + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
               (static_cast<uint32_t>(low) - 0xDC00);
          used = 12;
        }
      }
    }
    if (out != nullptr) AppendUtf8(*out, cp);
    in_.Skip(used);
    return true;
  }

  // ReadNumber reads a JSON number into num_ and checks its grammar; `integral` tells
  // whether it has neither fraction nor exponent.
  bool ReadNumber(bool* integral) {
    num_.clear();
    for (;;) {
      int c = in_.Peek();
      if (c < 0) break;
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
        break;
      }
      if (num_.size() > 4096) return Syntax("number too long");
      num_.push_back(static_cast<char>(c));
      in_.Skip(1);
    }
    const std::string& s = num_;
    size_t i = 0;
    auto digits = [&] {
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return Syntax("invalid number");
    }
    *integral = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return Syntax("invalid number");
      *integral = false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return Syntax("invalid number");
      *integral = false;
    }
    if (i != s.size()) return Syntax("invalid number");
    return true;
  }

  static bool ParseInt64(const std::string& s, int64_t& v) {
    const bool negative = s[0] == '-';
    uint64_t mag = 0;
    for (size_t i = negative ? 1 : 0; i < s.size(); ++i) {
      const uint64_t d = static_cast<uint64_t>(s[i] - '0');
      if (mag > (UINT64_MAX - d) / 10) return false;
      mag = mag * 10 + d;
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (mag > limit) return false;
    v = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
  }

  bool Literal(std::string_view word) {
    if (!in_.Have(word.size()) || std::string_view(in_.Cur(), word.size()) != word) {
      return Syntax("expected a JSON value");
    }
    in_.Skip(word.size());
    return true;
  }

  // ---- failures ----

  bool Fail(std::string what) {
    what_ = std::move(what);
    return false;
  }
  // Kind: a value of the wrong JSON kind (or not JSON at all).
  bool Kind(std::string what) {
    if (in_.Peek() < 0) return Syntax("unexpected end of file");
    return Fail(std::move(what));
  }
  bool Syntax(std::string_view what) {
    if (in_.SourceFailed()) return Fail("the file could not be read to its end");
    return Fail(std::string(what) + " at byte " + std::to_string(in_.Offset()));
  }
  bool Within(std::string step) {
    path_.push_back(std::move(step));
    return false;
  }

  Input& in_;
  size_t depth_ = 0;
  std::string num_;       // the number being read
  std::string skip_key_;  // keys of skipped members
  std::string what_;
  std::vector<std::string> path_;  // innermost first
};

Error Unreadable(std::string_view why) {
  return Error::Internal("unreadable data file: " + std::string(why));
}

Result<DataStore> Parse(Input& in) {
  DataStore d;
  Reader reader(in);
  if (!reader.ReadRoot(d)) return Fail(Unreadable(reader.Message()));
  return d;
}

}  // namespace

void WriteRecord(Writer& w, const User& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const UserDoc& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const DocType& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const Faq& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const ExtRow& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const Session& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const ShareCodeInfo& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const LoginUserResponse& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const StorageDiag& v) { WriteFields(w, v); }
void WriteRecord(Writer& w, const DataStore& v) { WriteFields(w, v); }

std::string RenderDataFile(const DataStore& d) {
  std::string out;
  Writer w(out, json::kFile);
  WriteRecord(w, d);
  return out;
}

bool RenderDataFileTo(const DataStore& d, const DataFileSink& sink, size_t piece_size) {
  std::string buf;
  buf.reserve(piece_size + piece_size / 4 + 4096);
  Writer w(buf, json::kFile);
  bool ok = true;
  // The writer only appends, so its buffer may be emptied between any two values.
  auto flush = [&](bool last) {
    if (ok && !buf.empty() && (last || buf.size() >= piece_size)) {
      ok = sink(buf);
      buf.clear();
    }
    return ok;
  };
  w.BeginObject();
  for (const Field<DataStore>& f : FieldsOf<DataStore>()) {
    w.Key(f.key);  // no member of the dataset is left out when empty
    std::visit([&](auto mp) { WriteStreamed(w, d.*mp, flush); }, f.member);
    if (!ok) return false;
  }
  w.EndObject();
  return flush(true);
}

Result<DataStore> ParseDataFile(std::string_view bytes) {
  Input in(bytes);
  return Parse(in);
}

Result<DataStore> ParseDataFile(const DataFileSource& source) {
  Input in(source);
  return Parse(in);
}

}  // namespace meritbook::models
