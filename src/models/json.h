// json.h: the project's own JSON writer and a small value tree for replies.
//
// Two output forms exist and both are exact:
//  - reply form (`kReply`): compact, "<", ">" and "&" written as themselves;
//  - file form (`kFile`): two-space indent, one space after ":", "[]" / "{}" for empty
//    containers, "<", ">" and "&" written as \u003c \u003e \u0026, no final line feed.
// In both, U+2028/U+2029 are escaped, \n \r \t \b \f use short escapes, other control
// characters are \u00xx (lower-case hex), and each byte of invalid UTF-8 becomes \ufffd.
//
//   json::Object o;
//   o["ok"] = true;
//   o["result"] = "success";
//   std::string body = json::Render(json::Value(std::move(o)), json::kReply);  // {"ok":true,...}
//
// Thread-safety: Writer is a plain value used by one thread; Value is immutable once built
// and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace meritbook::models::json {

struct WriteOptions {
  bool pretty = false;       // two-space indentation, as in the data file
  bool escape_html = false;  // "<", ">", "&" as \u003c \u003e \u0026
};
inline constexpr WriteOptions kReply{false, false};
inline constexpr WriteOptions kFile{true, true};
// Compact with HTML escaping: the text form of nested JSON values in decoded bodies.
inline constexpr WriteOptions kCompactEscaped{false, true};

// Writer appends JSON tokens to a string, handling separators and indentation.
// The caller is responsible for a well-formed sequence (Key before each object member).
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions opts = kReply) : out_(out), opts_(opts) {}
  // A writer placed inside `depth` open containers with nothing written in the innermost:
  // what it writes is what a writer at that depth writes for the same elements, ready to be
  // added later after Splice.
  Writer(std::string& out, WriteOptions opts, size_t depth)
      : out_(out), opts_(opts), counts_(depth, 0) {}

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void String(std::string_view v);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Raw appends an already-rendered JSON value (written with the same options).
  void Raw(std::string_view json);
  // Splice counts `n` elements (or members) of the open container that a depth writer
  // rendered, and writes the comma that parts them from the elements before; the caller
  // adds their text to the output right after this.
  void Splice(size_t n);

  const WriteOptions& options() const { return opts_; }
  // depth is the number of containers open.
  size_t depth() const { return counts_.size(); }

 private:
  void BeforeValue();
  void Newline(size_t depth);

  std::string& out_;
  WriteOptions opts_;
  // One entry per open container: number of members/elements written so far.
  std::vector<size_t> counts_;
  bool after_key_ = false;
};

// AppendEscaped writes `s` as a quoted JSON string into `out` by the rules above.
void AppendEscaped(std::string& out, std::string_view s, bool escape_html);

class Value;
using Array = std::vector<Value>;
// Object keys are written in ascending byte order (std::map with std::string keys).
using Object = std::map<std::string, Value>;
// A custom writer: used to embed records, which keep their declared field order.
using WriteFn = std::function<void(Writer&)>;

// Value is a JSON value for replies: null, bool, integer, string, array, object, or
// something that writes itself (a record or a list of records).
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Custom wraps a function that writes the value; it must write exactly one value.
  static Value Custom(WriteFn fn) {
    Value v;
    v.v_ = std::make_shared<const WriteFn>(std::move(fn));
    return v;
  }

  void WriteTo(Writer& w) const;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }

 private:
  std::variant<std::nullptr_t, bool, int64_t, std::string, Array, Object,
               std::shared_ptr<const WriteFn>>
      v_ = nullptr;
};

// Render writes one value in the given form (no trailing line feed).
std::string Render(const Value& v, WriteOptions opts);

}  // namespace meritbook::models::json
