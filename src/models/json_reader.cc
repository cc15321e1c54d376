/*
 * Reads JSON as a stream, one token at a time, without building a tree. BufferedInput keeps a
 * window of the source that Fill moves and enlarges, so tokens may straddle two reads. Callers of
 * Reader ask for the kind they expect, walk containers with Open, ReadKey and Next, and drop
 * unwanted values with SkipValue. A failing method returns false and leaves its reason in what_;
 * enclosing levels add their place through Within, and Message joins the two.
 */
#include "models/json_reader.h"

#include <simdjson.h>

#include <cstring>

#include "base/text.h"

namespace meritbook::models::json {

namespace {

// The read buffer starts small (a small text costs little) and grows while reads fill it.
constexpr size_t kFirstChunk = size_t{64} << 10;
// Doubling from 64 KiB gets here in four steps; beyond it the buffer grows only when unread bytes
// fill it.
constexpr size_t kReadChunk = size_t{1} << 20;

// EscapedUnit reads the UTF-16 unit of the \u escape that `s` begins with (at the
// backslash); -1 when it begins with none.
int EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int d = base::HexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Bytes that end a plain run inside a string: the quote, the backslash, control characters.
struct StringStops {
  // Bytes from 0x80 up are not stops: UTF-8 is checked once the whole string is read.
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

// MissingSeparator is the syntax error after an element or member that neither a comma nor
// `close` follows.
std::string_view MissingSeparator(char close) {
  return close == '}' ? "expected ',' or '}'" : "expected ',' or ']'";
}

// ParseInt64 converts the digits of an integral JSON number; false beyond the 64-bit range.
bool ParseInt64(const std::string& s, int64_t& v) {
  // The text must already have passed ReadNumber as integral, so it holds only digits after an
  // optional minus.
  const bool negative = s[0] == '-';
  uint64_t mag = 0;
  for (size_t i = negative ? 1 : 0; i < s.size(); ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests that mag * 10 + d fits in 64 bits without computing it, since the product itself could
    // wrap.
    if (mag > (UINT64_MAX - d) / 10) return false;
    mag = mag * 10 + d;
  }
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic lets that
  // magnitude become the smallest int64_t without signed overflow.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return false;
  v = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

UnicodeEscape DecodeUnicodeEscape(std::string_view s) {
  const int unit = EscapedUnit(s);
  if (unit < 0) return {};
  if (unit < 0xD800 || unit > 0xDFFF) return {static_cast<uint32_t>(unit), 6};
  if (unit <= 0xDBFF) {
    const int low = EscapedUnit(s.substr(6));
    if (low >= 0xDC00 && low <= 0xDFFF) {
      return {0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                  (static_cast<uint32_t>(low) - 0xDC00),
              12};
    }
  }
  return {0xFFFD, 6};
}

// Moves the unread bytes to the front, then reads more behind them. Pointers taken from the buffer
// before the call are no longer valid after it.
bool BufferedInput::Fill() {
  if (eof_) return false;
  const size_t rest = len_ - pos_;
  if (pos_ > 0) {
    if (rest > 0) std::memmove(buf_.data(), buf_.data() + pos_, rest);
    consumed_ += pos_;
    pos_ = 0;
    len_ = rest;
  }
  // The new room is not zeroed: the source writes it before anything reads it.
  auto grow = [this](size_t size) {
    buf_.resize_and_overwrite(size, [](char*, size_t n) { return n; });
  };
  if (buf_.empty()) {
    grow(kFirstChunk);
  } else if (len_ == buf_.size() || (last_full_ && buf_.size() < kReadChunk)) {
    grow(buf_.size() * 2);  // a token longer than the buffer, or a long text
  }
  data_ = buf_.data();
  const size_t room = buf_.size() - len_;
  const std::ptrdiff_t n = (*src_)(buf_.data() + len_, room);
  if (n <= 0) {
    // Zero is the end of the text and a negative count a read failure. Both stop further reads;
    // failed_ lets Syntax tell them apart.
    failed_ = n < 0;
    eof_ = true;
    return false;
  }
  last_full_ = static_cast<size_t>(n) == room;
  len_ += static_cast<size_t>(n);
  return true;
}

bool Reader::Literal(std::string_view word) {
  if (!in_.Have(word.size()) || std::string_view(in_.Cur(), word.size()) != word) {
    return Syntax("expected a JSON value");
  }
  in_.Skip(word.size());
  return true;
}

// With a null out the string is checked and passed over without being stored.
bool Reader::ReadString(std::string* out) {
  if (in_.Peek() != '"') return WrongKind("expected text");
  in_.Skip(1);
  if (out != nullptr) out->clear();
  return ReadStringRest(out);
}

bool Reader::ReadInt64(int64_t& v) {
  const int c = in_.Peek();
  if (c != '-' && (c < '0' || c > '9')) return WrongKind("expected a number");
  bool integral = false;
  if (!ReadNumber(&integral)) return false;
  // The form decides, not the value: 1.0 and 1e3 are refused too. On failure v keeps its old
  // value.
  if (!integral) return Fail("number with a fraction or an exponent");
  if (!ParseInt64(num_, v)) return Fail("number beyond the 64-bit range");
  return true;
}

bool Reader::ReadBool(bool& v) {
  const int c = in_.Peek();
  if (c == 't') {
    // Set before the word is checked, so v means something only when the call succeeds.
    v = true;
    return Literal("true");
  }
  if (c == 'f') {
    v = false;
    return Literal("false");
  }
  return WrongKind("expected a boolean");
}

bool Reader::ReadKey(std::string& key) {
  if (in_.Peek() != '"') return Syntax("expected a member name");
  in_.Skip(1);
  key.clear();
  if (!ReadStringRest(&key)) return false;
  in_.SkipSpace();
  if (in_.Peek() != ':') return Syntax("expected ':'");
  in_.Skip(1);
  in_.SkipSpace();
  return true;
}

// The caller has already seen the opening bracket. An empty container is closed here, with done
// set and the depth restored, so Next must not be called for it.
bool Reader::Open(char close, bool& done) {
  in_.Skip(1);
  if (++depth_ > kMaxDepth) return Syntax("nested too deeply");
  in_.SkipSpace();
  done = in_.Peek() == close;
  if (done) {
    in_.Skip(1);
    --depth_;
  }
  return true;
}

bool Reader::Next(char close, bool& done) {
  in_.SkipSpace();
  const int c = in_.Peek();
  // At the end of the text there is no byte to skip, and the negative value then counts as a
  // missing separator.
  in_.Skip(c >= 0 ? 1 : 0);
  done = c == close;
  if (done) {
    --depth_;
    return true;
  }
  if (c != ',') return Syntax(MissingSeparator(close));
  return true;
}

// Keeps its own stack in place of recursion, while Open still applies the depth limit. For
// {"a":[1]} the stack grows to } and ], then after the 1 the inner loop pops both and returns.
bool Reader::SkipValue() {
  std::string closers;  // the closing bytes of the open containers, innermost last
  for (;;) {
    // At the first byte of a value.
    in_.SkipSpace();
    const int c = in_.Peek();
    bool opened = false;
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      bool empty = false;
      if (!Open(close, empty)) return false;
      if (!empty) {
        closers.push_back(close);
        if (c == '{' && !ReadKey(skip_key_)) return false;
        opened = true;
      }
    } else if (c == '"') {
      in_.Skip(1);
      if (!ReadStringRest(nullptr)) return false;
    } else if (c == '-' || base::IsAsciiDigit(static_cast<char>(c))) {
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
    // A container just opened has its first value next; an empty one counts as a finished value
    // and goes on below.
    if (opened) continue;
    // After a value: close containers or go on to the next element or member.
    for (;;) {
      if (closers.empty()) return true;
      in_.SkipSpace();
      const int d = in_.Peek();
      if (d == closers.back()) {
        in_.Skip(1);
        closers.pop_back();
        --depth_;
        continue;
      }
      if (d != ',') return Syntax(MissingSeparator(closers.back()));
      in_.Skip(1);
      in_.SkipSpace();
      // After a comma an object must have another name, and an array another value, so a trailing
      // comma is an error.
      if (closers.back() == '}' && !ReadKey(skip_key_)) return false;
      break;
    }
  }
}

// Starts after the opening quote and appends to out, which callers clear first. Plain runs are
// copied in blocks, split only by escapes and the end of the buffer.
bool Reader::ReadStringRest(std::string* out) {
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
  // Checked over the whole string because a multi-byte character may be split between two fills.
  if (out != nullptr && !simdjson::validate_utf8(out->data(), out->size())) {
    *out = base::SanitizeUtf8(*out);
  }
  return true;
}

bool Reader::Escape(std::string* out) {
  // Both bytes must be in the buffer together; Cur is read afterwards because filling may move
  // them.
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
  (void)in_.Have(12);  // the escape of a low surrogate, where the text has one
  // Fewer than 12 bytes may be left near the end of the text, which is fine for a single escape.
  const UnicodeEscape u = DecodeUnicodeEscape(std::string_view(in_.Cur(), in_.Left()));
  if (u.length == 0) return Syntax("invalid \\u escape in a string");
  if (out != nullptr) base::AppendUtf8(*out, u.code_point);
  in_.Skip(u.length);
  return true;
}

// Collects every byte that can occur in a number, then checks the grammar on the copy. For
// -12.5e+3 the steps take -, 12, .5 and e+3, and integral ends up false.
bool Reader::ReadNumber(bool* integral) {
  num_.clear();
  for (;;) {
    const int c = in_.Peek();
    if (c < 0) break;
    if (!(base::IsAsciiDigit(static_cast<char>(c)) || c == '-' || c == '+' || c == '.' ||
          c == 'e' || c == 'E')) {
      break;
    }
    if (num_.size() > 4096) return Syntax("number too long");
    num_.push_back(static_cast<char>(c));
    in_.Skip(1);
  }
  const std::string& s = num_;
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && base::IsAsciiDigit(s[i])) ++i;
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
  // Leftover bytes mean a malformed number: 012 stops after the 0, and 1-2 after the 1.
  if (i != s.size()) return Syntax("invalid number");
  return true;
}

bool Reader::Fail(std::string what) {
  what_ = std::move(what);
  return false;
}

// A well-formed value of another kind is reported without a byte offset; running out of text is a
// syntax error instead.
bool Reader::WrongKind(std::string what) {
  if (in_.Peek() < 0) return Syntax("unexpected end of file");
  return Fail(std::move(what));
}

bool Reader::Syntax(std::string_view what) {
  // A failed read looks like an early end of the text, so it is reported first, in place of a
  // misleading syntax message.
  if (in_.SourceFailed()) return Fail("the file could not be read to its end");
  return Fail(std::string(what) + " at byte " + std::to_string(in_.Offset()));
}

// Called while a failure unwinds, so the innermost step is stored first. Returning false lets a
// caller add its step and fail in one statement.
bool Reader::Within(std::string step) {
  path_.push_back(std::move(step));
  return false;
}

std::string Reader::Message() const {
  std::string where;
  // Walks backwards to put the outermost step first: steps b then a, with the reason "expected
  // text", give "a/b: expected text".
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!where.empty()) where.push_back('/');
    where.append(*it);
  }
  return where.empty() ? what_ : where + ": " + what_;
}

}  // namespace meritbook::models::json
