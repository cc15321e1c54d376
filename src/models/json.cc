/*
 * Turns values into JSON text appended to a caller's string. Render puts a Writer over an empty
 * string, and WriteTo walks the value tree, calling the Writer for each token. Commas and
 * indentation come from BeforeValue, which works on a stack of element counts, one per open
 * container, pushed by the Begin methods and popped by the End methods. Calls must therefore nest:
 * an End needs its Begin, and a key needs one value after it.
 */
#include "models/json.h"

#include "base/text.h"

#include <cstdio>

namespace meritbook::models::json {

namespace {

// AppendU writes `v` as a \u escape with four lower-case hex digits.
void AppendU(std::string& out, unsigned v) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(base::kLowerHexDigits[(v >> shift) & 0xF]);
  }
}

}  // namespace

// Bytes that need no escape stay pending and are copied as one block by flush, before an escape
// and at the end. For a"b the quote at index 1 flushes a, the escape is written and run becomes 2;
// the last flush adds b.
void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t upto) {
    if (upto > run) out.append(s.data() + run, upto - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
        !(escape_html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          AppendU(out, c);
          break;  // other control characters and <, >, &
      }
      run = ++i;
      continue;
    }
    size_t n = base::Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The last byte is A8 or A9, so its distance from A8 picks the code point: A9 gives 0x2029.
      flush(i);
      AppendU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
      run = i += 3;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

void Writer::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value after a key adds nothing, because Key has already counted the member and written its
// comma. A top-level value has no container to be counted in.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (opts_.pretty) Newline(counts_.size());
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 characters plus the terminating zero.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out_.append(buf, static_cast<size_t>(n));
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendEscaped(out_, v, opts_.escape_html);
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

// Needs an open container unless n is 0. The depth writer started from a count of zero, so its
// text has line breaks and indentation but no leading comma.
void Writer::Splice(size_t n) {
  if (n == 0) return;
  if (counts_.back() > 0) out_.push_back(',');
  counts_.back() += n;
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::Key(std::string_view k) {
  BeforeValue();
  AppendEscaped(out_, k, opts_.escape_html);
  out_.append(opts_.pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::EndObject() {
  size_t n = counts_.back();
  counts_.pop_back();
  // The count is popped first, so the brace lines up with the line that opened the object; an
  // empty object stays {}.
  if (opts_.pretty && n > 0) Newline(counts_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::EndArray() {
  size_t n = counts_.back();
  counts_.pop_back();
  if (opts_.pretty && n > 0) Newline(counts_.size());
  out_.push_back(']');
}

void Value::WriteTo(Writer& w) const {
  struct Visitor {
    Writer& w;
    void operator()(std::nullptr_t) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(int64_t v) const { w.Int(v); }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(const Array& a) const {
      w.BeginArray();
      for (const Value& e : a) e.WriteTo(w);
      w.EndArray();
    }
    void operator()(const Object& o) const {
      w.BeginObject();
      for (const auto& [k, e] : o) {
        w.Key(k);
        e.WriteTo(w);
      }
      w.EndObject();
    }
    // The function gets the same writer, so its output follows the current depth and comma state.
    void operator()(const std::shared_ptr<const WriteFn>& fn) const { (*fn)(w); }
  };
  std::visit(Visitor{w}, v_);
}

std::string Render(const Value& v, WriteOptions opts) {
  std::string out;
  Writer w(out, opts);
  v.WriteTo(w);
  return out;
}

}  // namespace meritbook::models::json
