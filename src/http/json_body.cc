#include "http/json_body.h"

#include <simdjson.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/message.h"
#include "models/json.h"
#include "models/json_reader.h"

namespace meritbook::http {

namespace {

// AppendNumber writes a double the way numbers in nested values have always been written:
// the shortest digits that read back the same, in plain decimal between 1e-6 and 1e21
// (padded with zeros, "12345678901234567000") and in exponent form outside ("1e+21", "1e-7").
void AppendNumber(std::string& out, double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.2345e+19": shortest digits, exponent
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    out += sci;
    return;
  }
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] == '-')
      out.push_back('-');
    else if (sci[i] != '.')
      digits.push_back(sci[i]);
  }
  const int n = static_cast<int>(digits.size());
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

// NumberOf reads any JSON number as a double, as every number passes through one.
double NumberOf(const simdjson::dom::element& e) {
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(int64_t(e.get_int64().value_unsafe()));
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(uint64_t(e.get_uint64().value_unsafe()));
    default:
      return double(e.get_double().value_unsafe());
  }
}

// IntegerText writes a number as a form value: truncated toward zero to 64 bits; 2^63 is
// exact as a double, and anything outside [-2^63, 2^63) gives the smallest 64-bit integer.
std::string IntegerText(double v) {
  double d = std::trunc(v);
  constexpr double kLimit = 9223372036854775808.0;
  int64_t i =
      d >= -kLimit && d < kLimit ? static_cast<int64_t>(d) : std::numeric_limits<int64_t>::min();
  return std::to_string(i);
}

// SafeCut moves a cut of `s` at `k` (0 < k < s.size()) back before a UTF-8 sequence that
// would straddle it, so that each side reads (and is sanitised) as it would whole.
size_t SafeCut(std::string_view s, size_t k) {
  for (size_t back = 1; back <= 3 && back < k; ++back) {
    auto c = static_cast<unsigned char>(s[k - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return back < len ? k - back : k;
  }
  return k;
}

// A body nests at most models::json::kMaxDepth deep, counting the body's object as the first
// level and what an array or object holds as one below it: so an array or object that holds
// something opens at most one level less deep than an empty one. A deeper body is not read.

// An object body with more member names than this is not read as JSON: every name costs a
// map entry of about a hundred bytes, more than its text in the body. A form has a handful,
// and the login's 8 KiB body holds at most about 1,200.
constexpr size_t kMaxJsonMembers = 2000;
// Decoded text goes into the escaped form, and raw text through the UTF-8 repair, a piece of
// about this size at a time, so that neither holds a second copy of a long text.
constexpr size_t kTextPiece = 64u << 10;
// A top-level value rendered to at least this many bytes is moved into the map with the
// room reserved for it, not copied.
constexpr size_t kMoveValueBytes = 64u << 10;

// JsonBodyDecoder reads a JSON object body into a form map in one pass over the text,
// without building a document: each member's value becomes its text form (ToString), a
// nested array or object its compact JSON, written as it is read. What it holds besides the
// body and the result is small: eight bytes for each member of the nested objects open at
// the time, the decoded names among those that differ from their text, and, while a nested
// object whose keys arrived out of order is put in order, one copy of its text.
//
// Valid JSON is read with two repairs: a \u escape of a lone surrogate reads as U+FFFD, and
// so does each byte of a string that is not part of valid UTF-8. Every number is read as a
// double; one outside the double range makes the body unreadable.
//
// Time is linear in the body, except that an object put in order is copied once more for
// each enclosing object that is put in order too.
class JsonBodyDecoder {
 public:
  explicit JsonBodyDecoder(std::string_view body)
      : in_(body), fix_utf8_(!base::IsValidUtf8(body)) {}

  // Decode gives the members of an object body, an empty map for the literal null, and
  // nullopt for anything else.
  std::optional<FormMap> Decode() {
    SkipBlanks();
    if (Peek() == 'n') {
      if (!Literal("null")) return std::nullopt;
      SkipBlanks();
      if (pos_ != in_.size()) return std::nullopt;
      return FormMap{};
    }
    if (Peek() != '{') return std::nullopt;
    ++pos_;
    FormMap out;
    SkipBlanks();
    if (Peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        SkipBlanks();
        std::string key, value;
        if (Peek() != '"' || !DecodeString(key)) return std::nullopt;
        SkipBlanks();
        if (Peek() != ':') return std::nullopt;
        ++pos_;
        SkipBlanks();
        if (!ToString(value)) return std::nullopt;
        out.insert_or_assign(std::move(key), std::move(value));
        if (out.size() > kMaxJsonMembers) return std::nullopt;
        SkipBlanks();
        if (Peek() == ',') {
          ++pos_;
        } else if (Peek() == '}') {
          ++pos_;
          break;
        } else {
          return std::nullopt;
        }
      }
    }
    SkipBlanks();
    if (pos_ != in_.size()) return std::nullopt;
    return out;
  }

 private:
  // KeyRef names the decoded text of an object key: the offset of the key's text in the body
  // when that text is already what it decodes to, or kInArena plus the offset of a
  // length-prefixed copy in arena_.
  using KeyRef = uint32_t;
  static constexpr KeyRef kInArena = KeyRef{1} << 31;

  // Member: one member of a nested object being read; `at` is where it starts in the output.
  struct Member {
    KeyRef key;
    uint32_t at;
  };

  // Frame: an open nested array or object.
  struct Frame {
    bool object;
    size_t out_begin;      // where its '[' or '{' is in the output
    size_t members_begin;  // its first entry in members_
    size_t arena_begin;    // arena_'s size when it opened
    size_t count = 0;      // members so far
    bool sorted = true;    // its keys so far arrived in strictly ascending order
    KeyRef last_key = 0;
  };

  char Peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }

  void SkipBlanks() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // ToString writes the value at pos_ as a form value: a string as its decoded text, a
  // number truncated to an integer, true and false as "1" and "0", null as "null", an array
  // or object as its compact JSON.
  bool ToString(std::string& value) {
    switch (Peek()) {
      case '"':
        return DecodeString(value);
      case 't':
        value = "1";
        return Literal("true");
      case 'f':
        value = "0";
        return Literal("false");
      case 'n':
        value = "null";
        return Literal("null");
      case '[':
      case '{': {
        // Compact text is at most six bytes for each byte read ("<" becomes \u003c), so the
        // room reserved up front is never outgrown; what is not written is never touched.
        size_t extent = Extent();
        if (extent == std::string_view::npos) return false;
        scratch_.clear();
        scratch_.reserve(6 * extent + 16);
        if (!Render(scratch_)) return false;
        if (scratch_.size() >= kMoveValueBytes) {
          value = std::move(scratch_);
          scratch_ = std::string();
        } else {
          value.assign(scratch_);
        }
        return true;
      }
      default: {
        double v;
        if (!Number(v)) return false;
        value = IntegerText(v);
        return true;
      }
    }
  }

  // Extent gives the length of the array or object at pos_ up to its closing bracket, or
  // npos when the body ends first. It does not check the text between.
  size_t Extent() const {
    size_t depth = 0;
    for (size_t i = pos_; i < in_.size(); ++i) {
      char c = in_[i];
      if (c == '"') {
        for (++i; i < in_.size() && in_[i] != '"'; ++i) {
          if (in_[i] == '\\') ++i;
        }
        if (i >= in_.size()) break;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return i + 1 - pos_;
      }
    }
    return std::string_view::npos;
  }

  // Render writes the value at pos_ as compact JSON, an iteration over its nesting rather
  // than a recursion, so that the depth costs no stack.
  bool Render(std::string& out) {
    const size_t outer = stack_.size();  // the frames open around this value
    enum class Expect { kValue, kKey, kNext } expect = Expect::kValue;
    for (;;) {
      if (expect == Expect::kNext && stack_.size() == outer) return true;
      SkipBlanks();
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_];
      switch (expect) {
        case Expect::kValue:
          if (c == '[' || c == '{') {
            const bool object = c == '{';
            ++pos_;
            SkipBlanks();
            if (Peek() == (object ? '}' : ']')) {
              ++pos_;
              out += object ? "{}" : "[]";
              expect = Expect::kNext;
              continue;
            }
            // The body's object, this one and what it holds: a level each.
            if (stack_.size() + 3 > models::json::kMaxDepth) return false;
            stack_.push_back({object, out.size(), members_.size(), arena_.size()});
            out.push_back(c);
            expect = object ? Expect::kKey : Expect::kValue;
            continue;
          }
          if (!Scalar(out)) return false;
          expect = Expect::kNext;
          continue;
        case Expect::kKey: {
          KeyRef key;
          if (c != '"' || !ReadKey(key)) return false;
          Frame& f = stack_.back();
          if (f.count > 0) {
            out.push_back(',');
            if (f.sorted && !(KeyText(f.last_key) < KeyText(key))) f.sorted = false;
          }
          f.last_key = key;
          ++f.count;
          members_.push_back({key, static_cast<uint32_t>(out.size())});
          models::json::AppendEscaped(out, KeyText(key), true);
          SkipBlanks();
          if (Peek() != ':') return false;
          ++pos_;
          out.push_back(':');
          expect = Expect::kValue;
          continue;
        }
        case Expect::kNext: {
          Frame& f = stack_.back();
          if (c == ',') {
            ++pos_;
            if (!f.object) out.push_back(',');
            expect = f.object ? Expect::kKey : Expect::kValue;
          } else if (c == (f.object ? '}' : ']')) {
            ++pos_;
            if (f.object) {
              if (!f.sorted) PutInOrder(out, f);
              members_.resize(f.members_begin);
              arena_.resize(f.arena_begin);
            }
            out.push_back(c);
            stack_.pop_back();
          } else {
            return false;
          }
          continue;
        }
      }
    }
  }

  // Scalar writes the string, number or literal at pos_ as compact JSON.
  bool Scalar(std::string& out) {
    switch (Peek()) {
      case '"':
        return EscapeString(out);
      case 't':
        out += "true";
        return Literal("true");
      case 'f':
        out += "false";
        return Literal("false");
      case 'n':
        out += "null";
        return Literal("null");
      default: {
        double v;
        if (!Number(v)) return false;
        AppendNumber(out, v);
        return true;
      }
    }
  }

  // PutInOrder rewrites the members of the open object `f` (at the end of `out`) in ascending
  // order of their keys, each key once with the last of its values.
  void PutInOrder(std::string& out, const Frame& f) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.members_begin);
    auto last = members_.end();
    std::sort(first, last, [&](const Member& a, const Member& b) {
      int c = KeyText(a.key).compare(KeyText(b.key));
      return c != 0 ? c < 0 : a.at < b.at;
    });
    const size_t begin = f.out_begin + 1;
    std::string ordered;
    ordered.reserve(out.size() - begin);
    for (auto it = first; it != last;) {
      auto next = it + 1;
      while (next != last && KeyText(next->key) == KeyText(it->key)) ++next;
      const size_t at = (next - 1)->at;
      if (!ordered.empty()) ordered.push_back(',');
      ordered.append(out, at, MemberEnd(out, at) - at);
      it = next;
    }
    out.resize(begin);
    out += ordered;
  }

  // MemberEnd gives the end of the member written at `at` in `out`: its escaped key, ':', and
  // one compact value.
  static size_t MemberEnd(std::string_view out, size_t at) {
    size_t i = SkipWrittenString(out, at) + 1;  // past the ':'
    if (out[i] == '"') return SkipWrittenString(out, i);
    if (out[i] != '[' && out[i] != '{') {
      while (i < out.size() && out[i] != ',') ++i;
      return i;
    }
    size_t depth = 0;
    for (;; ++i) {
      char c = out[i];
      if (c == '"') {
        i = SkipWrittenString(out, i) - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return i + 1;
      }
    }
  }

  // SkipWrittenString gives the end of the escaped string that starts at out[i].
  static size_t SkipWrittenString(std::string_view out, size_t i) {
    for (++i; out[i] != '"'; ++i) {
      if (out[i] == '\\') ++i;
    }
    return i + 1;
  }

  // ScanString finds the string at pos_: its text is in_[begin, end), `plain` when it holds
  // no escape. False for a string with a control character or without its closing quote.
  bool ScanString(size_t& begin, size_t& end, bool& plain) const {
    plain = true;
    begin = pos_ + 1;
    for (size_t i = begin; i < in_.size(); ++i) {
      auto c = static_cast<unsigned char>(in_[i]);
      if (c == '"') {
        end = i;
        return true;
      }
      if (c == '\\') {
        plain = false;
        if (++i >= in_.size() || static_cast<unsigned char>(in_[i]) < 0x20) return false;
      } else if (c < 0x20) {
        return false;
      }
    }
    return false;
  }

  // IsDecoded tells whether a string's text is already what it decodes to.
  bool IsDecoded(std::string_view text, bool plain) const {
    return plain && (!fix_utf8_ || base::IsValidUtf8(text));
  }

  // DecodeString appends the decoded text of the string at pos_ to `out`.
  bool DecodeString(std::string& out) {
    size_t begin, end;
    bool plain;
    if (!ScanString(begin, end, plain)) return false;
    pos_ = end + 1;
    std::string_view text = in_.substr(begin, end - begin);
    if (IsDecoded(text, plain)) {
      out.append(text);
      return true;
    }
    out.reserve(out.size() + text.size() * (fix_utf8_ ? 3 : 1));  // U+FFFD: 3 bytes for 1
    return DecodeText(begin, end, out, std::numeric_limits<size_t>::max(), [](std::string&) {});
  }

  // EscapeString appends the string at pos_ in its escaped form, decoding a piece at a time.
  bool EscapeString(std::string& out) {
    size_t begin, end;
    bool plain;
    if (!ScanString(begin, end, plain)) return false;
    pos_ = end + 1;
    std::string_view text = in_.substr(begin, end - begin);
    if (IsDecoded(text, plain)) {
      models::json::AppendEscaped(out, text, true);
      return true;
    }
    // Each piece holds whole characters, so its escaped form joins the others' unchanged.
    bool first = true;
    auto flush = [&](std::string& piece) {
      const size_t at = out.size();
      models::json::AppendEscaped(out, piece, true);
      out.pop_back();                // the closing quote: more may follow
      if (!first) out.erase(at, 1);  // the opening quote, already written
      first = false;
      piece.clear();
    };
    piece_.clear();
    if (!DecodeText(begin, end, piece_, kTextPiece, flush)) return false;
    flush(piece_);
    out.push_back('"');
    return true;
  }

  // ReadKey reads the key at pos_ of a nested object.
  bool ReadKey(KeyRef& key) {
    size_t begin, end;
    bool plain;
    if (!ScanString(begin, end, plain)) return false;
    pos_ = end + 1;
    if (IsDecoded(in_.substr(begin, end - begin), plain)) {
      key = static_cast<KeyRef>(begin);
      return true;
    }
    const size_t at = arena_.size();
    arena_.append(sizeof(uint32_t), '\0');
    if (!DecodeText(begin, end, arena_, std::numeric_limits<size_t>::max(), [](std::string&) {})) {
      return false;
    }
    const auto len = static_cast<uint32_t>(arena_.size() - at - sizeof(uint32_t));
    std::memcpy(arena_.data() + at, &len, sizeof len);
    key = kInArena | static_cast<KeyRef>(at);
    return true;
  }

  std::string_view KeyText(KeyRef key) const {
    if (key & kInArena) {
      const size_t at = key & ~kInArena;
      uint32_t len;
      std::memcpy(&len, arena_.data() + at, sizeof len);
      return std::string_view(arena_).substr(at + sizeof len, len);
    }
    const char* text = in_.data() + key;
    const void* quote = std::memchr(text, '"', in_.size() - key);  // no escape in such a key
    return std::string_view(text, static_cast<const char*>(quote) - text);
  }

  // DecodeText appends the decoded text of in_[begin, end), a string's text, to `out`,
  // calling flush(out) whenever `out` has grown to `flush_at` bytes. Raw bytes pass the UTF-8
  // repair when the body needs it; escapes decode, a lone surrogate as U+FFFD.
  template <class Flush>
  bool DecodeText(size_t begin, size_t end, std::string& out, size_t flush_at, Flush&& flush) {
    const std::string_view text = in_.substr(0, end);
    size_t i = begin;
    while (i < end) {
      const void* bs = std::memchr(text.data() + i, '\\', end - i);
      const size_t stop = bs != nullptr ? static_cast<const char*>(bs) - text.data() : end;
      while (i < stop) {
        size_t n = std::min(stop - i, kTextPiece);
        if (i + n < stop) n = SafeCut(text.substr(i, stop - i), n);
        AppendRaw(out, text.substr(i, n));
        i += n;
        if (out.size() >= flush_at) flush(out);
      }
      if (i == end) break;
      // An escape; the scan saw a character after every backslash.
      uint32_t cp;
      const char e = text[i + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          cp = static_cast<uint32_t>(e);
          break;
        case 'b':
          cp = '\b';
          break;
        case 'f':
          cp = '\f';
          break;
        case 'n':
          cp = '\n';
          break;
        case 'r':
          cp = '\r';
          break;
        case 't':
          cp = '\t';
          break;
        case 'u': {
          const models::json::UnicodeEscape u = models::json::DecodeUnicodeEscape(text.substr(i));
          if (u.length == 0) return false;
          cp = u.code_point;
          i += u.length - 2;  // the 2 of every escape follow
          break;
        }
        default:
          return false;
      }
      base::AppendUtf8(out, cp);
      i += 2;
      if (out.size() >= flush_at) flush(out);
    }
    return true;
  }

  // AppendRaw appends raw string bytes, invalid UTF-8 repaired when the body has any.
  void AppendRaw(std::string& out, std::string_view raw) const {
    if (!fix_utf8_ || base::IsValidUtf8(raw)) {
      out.append(raw);
    } else {
      out += base::SanitizeUtf8(raw);
    }
  }

  // Number reads the number at pos_ as the nearest double. The common forms are computed
  // here, exactly; simdjson reads the others, an integer of 19 digits or more with ".0"
  // added, since it reads integers only up to 64 bits.
  bool Number(double& v) {
    const size_t begin = pos_;
    const bool negative = Peek() == '-';
    if (negative) ++pos_;
    auto digit = [&] { return pos_ < in_.size() && base::IsAsciiDigit(in_[pos_]); };
    uint64_t mantissa = 0;
    int significant = 0;  // digits from the first that is not zero
    int fraction = 0;     // digits after the point
    auto take_digits = [&](bool after_point) {
      for (; digit(); ++pos_) {
        const int d = in_[pos_] - '0';
        if (significant > 0 || d != 0) {
          if (++significant <= 18) mantissa = mantissa * 10 + static_cast<uint64_t>(d);
        }
        if (after_point) ++fraction;
      }
    };
    if (!digit()) return false;
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      take_digits(false);
    }
    const size_t integer_digits = pos_ - begin - (negative ? 1 : 0);
    bool integer = true;
    if (Peek() == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return false;
      take_digits(true);
    }
    int64_t exponent = 0;
    if (Peek() == 'e' || Peek() == 'E') {
      integer = false;
      ++pos_;
      bool minus = Peek() == '-';
      if (minus || Peek() == '+') ++pos_;
      if (!digit()) return false;
      for (; digit(); ++pos_) {
        if (exponent < 1000000) exponent = exponent * 10 + (in_[pos_] - '0');
      }
      if (minus) exponent = -exponent;
    }
    if (integer && integer_digits <= 18) {
      // As a 64-bit integer first, like every integer of fewer digits ("-0" is 0).
      const int64_t i = static_cast<int64_t>(mantissa);
      v = static_cast<double>(negative ? -i : i);
      return true;
    }
    if (!integer) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const int64_t scale = exponent - fraction;
      if (significant == 0) {
        v = negative ? -0.0 : 0.0;
        return true;
      }
      // A mantissa of 15 digits and a power of ten up to 22 are exact doubles: one
      // multiplication or division rounds once, to the nearest double.
      if (significant <= 15 && scale >= -22 && scale <= 22) {
        const auto m = static_cast<double>(mantissa);
        v = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
        if (negative) v = -v;
        return true;
      }
    }
    return ParseNumber(in_.substr(begin, pos_ - begin), integer, v);
  }

  bool ParseNumber(std::string_view text, bool integer, double& v) {
    if (!numbers_) numbers_ = std::make_unique<simdjson::dom::parser>();
    number_text_.assign(text);
    if (integer) number_text_ += ".0";
    const size_t len = number_text_.size();
    number_text_.append(simdjson::SIMDJSON_PADDING, ' ');
    simdjson::dom::element e;
    if (numbers_->parse(number_text_.data(), len, false).get(e) != simdjson::SUCCESS) return false;
    v = NumberOf(e);
    return true;
  }

  const std::string_view in_;
  const bool fix_utf8_;  // the body holds invalid UTF-8
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::deque<Member> members_;  // grows without moving what it holds
  std::string arena_;
  std::string scratch_;  // the compact text of a top-level value being written
  std::string piece_;
  std::unique_ptr<simdjson::dom::parser> numbers_;
  std::string number_text_;
};

}  // namespace

std::optional<FormMap> DecodeJsonObject(std::string_view body) {
  // Offsets into the body and the output are 32 bits; ReadBodyMap reads no more than this.
  static_assert(6 * kMaxMemoryBody + 64 < (uint64_t{1} << 31));
  if (body.size() > kMaxMemoryBody) return std::nullopt;
  return JsonBodyDecoder(body).Decode();
}

}  // namespace meritbook::http
