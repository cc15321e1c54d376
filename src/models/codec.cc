#include "models/codec.h"

#include <simdjson.h>

#include <cstring>
#include <optional>
#include <span>
#include <variant>

namespace meritbook::models {

namespace {

using json::Writer;
using simdjson::dom::element;
using simdjson::dom::element_type;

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

void WriteValue(Writer& w, const std::string& v) { w.String(v); }
void WriteValue(Writer& w, int64_t v) { w.Int(v); }
void WriteValue(Writer& w, bool v) { w.Bool(v); }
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
    WriteJson(w, v.get());
  }
}

template <class R>
void WriteRecord(Writer& w, const R& r) {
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

// Reader fills records from a parsed document by the strict rules of the data file. Each
// Read returns false on the first value of the wrong kind; `what` and `path` then say
// which value it was.
class Reader {
 public:
  bool Read(element e, std::string& v) {
    if (e.is_null()) {
      v.clear();
      return true;
    }
    std::string_view s;
    if (e.get_string().get(s)) return Fail("expected text");
    v.assign(s);
    return true;
  }

  bool Read(element e, int64_t& v) {
    switch (e.type()) {
      case element_type::NULL_VALUE:
        v = 0;
        return true;
      case element_type::INT64:
        v = e.get_int64().value_unsafe();
        return true;
      case element_type::UINT64:
        return Fail("number beyond the 64-bit range");
      case element_type::DOUBLE:
        return Fail("number with a fraction or an exponent");
      default:
        return Fail("expected a number");
    }
  }

  bool Read(element e, bool& v) {
    if (e.is_null()) {
      v = false;
      return true;
    }
    if (e.get_bool().get(v)) return Fail("expected a boolean");
    return true;
  }

  bool Read(element e, std::optional<std::string>& v) {
    if (e.is_null()) {
      v.reset();
      return true;
    }
    return Read(e, v.emplace());
  }

  bool Read(element e, std::vector<std::string>& v) {
    v.clear();
    if (e.is_null()) return true;
    simdjson::dom::array arr;
    if (e.get_array().get(arr)) return Fail("expected a list");
    size_t i = 0;
    for (element x : arr) {
      if (!Read(x, v.emplace_back())) return Within(std::to_string(i));
      ++i;
    }
    return true;
  }

  template <class T>
  bool Read(element e, Shared<std::vector<T>>& v) {
    if (e.is_null()) {
      v.reset();
      return true;
    }
    simdjson::dom::array arr;
    if (e.get_array().get(arr)) return Fail("expected a list");
    std::vector<T> out;
    out.reserve(arr.size());
    for (element x : arr) {
      if (!ReadRecord(x, out.emplace_back())) return Within(std::to_string(out.size() - 1));
    }
    v = Shared<std::vector<T>>(std::move(out));
    return true;
  }

  template <class T>
  bool Read(element e, Shared<std::map<std::string, T>>& v) {
    if (e.is_null()) {
      v.reset();
      return true;
    }
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return Fail("expected an object");
    std::map<std::string, T> out;
    for (auto [key, x] : obj) {
      T rec;
      if (!ReadRecord(x, rec)) return Within(std::string(key));
      // The file lists keys in ascending order, so the hint makes each insertion O(1);
      // a repeated key keeps its last value.
      out.insert_or_assign(out.end(), std::string(key), std::move(rec));
    }
    v = Shared<std::map<std::string, T>>(std::move(out));
    return true;
  }

  // ReadRecord fills `r` from an object (null gives the zero record). Members that no
  // field names are skipped.
  template <class R>
  bool ReadRecord(element e, R& r) {
    if (e.is_null()) {
      r = R{};
      return true;
    }
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return Fail("expected an object");
    const std::span<const Field<R>> fields = FieldsOf<R>();
    size_t next = 0;  // files list members in field order: try the next field first
    for (auto [key, x] : obj) {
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
      if (f == nullptr) continue;
      next = static_cast<size_t>(f - fields.data()) + 1;
      const bool ok = std::visit([&](auto mp) { return Read(x, r.*mp); }, f->member);
      if (!ok) return Within(std::string(key));
    }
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
  bool Fail(std::string what) {
    what_ = std::move(what);
    return false;
  }
  bool Within(std::string step) {
    path_.push_back(std::move(step));
    return false;
  }

  std::string what_;
  std::vector<std::string> path_;  // innermost first
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// EscapedUnit reads the four hex digits of a \u escape starting at s[i] (the backslash);
// -1 when s[i..] is no such escape.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// FixLoneSurrogates rewrites every \uD800-\uDFFF escape that is not half of a surrogate
// pair as \ufffd (same length), so such a string reads as U+FFFD instead of failing the
// whole file. Returns the rewritten text, or nothing when there was none.
std::optional<std::string> FixLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const void* p = std::memchr(s.data() + i, '\\', s.size() - i);
    if (p == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    int u = EscapedUnit(s, i);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;  // any other escape (a malformed one is the parser's business)
      continue;
    }
    if (u <= 0xDBFF) {
      int low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(s);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

Error Unreadable(std::string_view why) {
  return Error::Internal("unreadable data file: " + std::string(why));
}

}  // namespace

void WriteJson(Writer& w, const User& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const UserDoc& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const DocType& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const Faq& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const ExtRow& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const Session& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const ShareCodeInfo& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const LoginUserResponse& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const StorageDiag& v) { WriteRecord(w, v); }
void WriteJson(Writer& w, const DataStore& v) { WriteRecord(w, v); }

std::string RenderDataFile(const DataStore& d) {
  std::string out;
  Writer w(out, json::kFile);
  WriteJson(w, d);
  return out;
}

Result<DataStore> ParseDataFile(std::string_view bytes) {
  // The parser would skip a byte-order mark; the file form has none, so it is refused.
  if (bytes.starts_with("\xEF\xBB\xBF")) return Fail(Unreadable("byte-order mark"));
  std::string owned;
  std::string_view in = bytes;
  // The parser refuses invalid UTF-8 outright; such bytes inside strings read as U+FFFD.
  if (!simdjson::validate_utf8(in.data(), in.size())) {
    owned = json::SanitizeUtf8(in);
    in = owned;
  }
  if (auto fixed = FixLoneSurrogates(in)) {
    owned = std::move(*fixed);
    in = owned;
  }
  try {
    simdjson::dom::parser parser;
    element root;
    if (auto err = parser.parse(in.data(), in.size()).get(root)) {
      return Fail(Unreadable(simdjson::error_message(err)));
    }
    DataStore d;
    Reader reader;
    if (!reader.ReadRecord(root, d)) return Fail(Unreadable(reader.Message()));
    return d;
  } catch (const std::exception& e) {
    return Fail(Unreadable(e.what()));
  }
}

}  // namespace meritbook::models
