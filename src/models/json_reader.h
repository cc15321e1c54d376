// json_reader.h: a strict JSON reader that walks one JSON text token by token, from memory or
// from a byte source through a small buffer, without building a document. The caller decides
// what each value means (the record codec maps members onto fields as they come).
//
//   json::BufferedInput in(text);  // or in(source), to read through a buffer
//   json::Reader r(in);
//   int64_t n = 0;
//   bool ok = r.ReadWhole([&] {
//     return r.ReadMembers([&](std::string& key) {
//       if (key != "n") return r.SkipValue();
//       return r.ReadInt64(n) || r.Within(key);
//     });
//   });
//   if (!ok) Log(r.Message());  // "n: expected a number", "invalid number at byte 5", ...
//
// The grammar is RFC 8259's, strictly: no byte-order mark, no trailing commas, nothing after
// the value. Nesting deeper than kMaxDepth is a syntax error, so a caller that recurses once
// per level cannot overflow the stack. Invalid UTF-8 inside a string, and an escaped
// surrogate that is not half of a pair, read as U+FFFD.
//
// Every Read* returns false on the first fault and leaves the input where it stopped;
// Message() then says what went wrong and where. After a false, only Message() is meaningful.
//
// Thread-safety: a BufferedInput and its Reader are used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace meritbook::models::json {

// ByteSource supplies the bytes of a JSON text in order: it fills up to `n` bytes at `buf`
// and returns how many it gave, 0 at the end, or -1 when it failed.
using ByteSource = std::function<std::ptrdiff_t(char* buf, size_t n)>;

// kMaxDepth bounds how deep JSON read by this system nests: far more than any record or form
// needs, far less than a stack holds. A Reader takes at most this many arrays and objects
// open at once.
inline constexpr size_t kMaxDepth = 1024;

// UnicodeEscape is a decoded "\uXXXX" escape: its code point and the bytes it takes (12 for
// a surrogate pair written as two escapes).
struct UnicodeEscape {
  uint32_t code_point = 0;
  size_t length = 0;
};

// DecodeUnicodeEscape decodes the \u escape that `s` begins with (at its backslash), together
// with the escape of the low surrogate that follows a high one. A surrogate that is not half
// of a pair reads as U+FFFD. Length 0 when `s` does not begin with "\u" and four hex digits.
UnicodeEscape DecodeUnicodeEscape(std::string_view s);

// BufferedInput gives a Reader the bytes of one JSON text, either all in memory or pulled
// from a ByteSource into a buffer that keeps the unread rest and grows only for a longer
// token (or while reads keep filling it, up to a megabyte).
class BufferedInput {
 public:
  explicit BufferedInput(std::string_view all) : data_(all.data()), len_(all.size()), eof_(true) {}
  // REQUIRES: `src` outlives this input.
  explicit BufferedInput(const ByteSource& src) : src_(&src) {}
  BufferedInput(const BufferedInput&) = delete;
  BufferedInput& operator=(const BufferedInput&) = delete;

  // Peek gives the next byte, or -1 at the end.
  int Peek() {
    if (pos_ == len_ && !Fill()) return -1;
    return static_cast<unsigned char>(data_[pos_]);
  }
  // Have makes at least `n` bytes available at Cur(), if the input has them.
  bool Have(size_t n) {
    while (len_ - pos_ < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  // Cur and Left give the bytes available without another read.
  const char* Cur() const { return data_ + pos_; }
  size_t Left() const { return len_ - pos_; }
  // REQUIRES: n <= Left().
  void Skip(size_t n) { pos_ += n; }
  // Offset is the position of Cur() in the whole text.
  uint64_t Offset() const { return consumed_ + pos_; }
  // SourceFailed: the source reported a failure (the text ends there).
  bool SourceFailed() const { return failed_; }

  // SkipSpace skips JSON white space (space, tab, line feed, carriage return).
  void SkipSpace() {
    for (;;) {
      while (pos_ < len_) {
        const char c = data_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos_;
      }
      if (!Fill()) return;
    }
  }

  // Fill reads more, keeping the unread bytes (Cur() may move). False at the end of the
  // input, or when the source failed.
  bool Fill();

 private:
  const ByteSource* src_ = nullptr;
  std::string buf_;
  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t consumed_ = 0;  // bytes dropped from the front of the buffer
  bool eof_ = false;
  bool failed_ = false;
  bool last_full_ = false;  // the last read filled all the room it was given
};

// Reader reads JSON values from a BufferedInput. The Read* functions expect the input at the
// first byte of a value (white space skipped) unless they say otherwise.
class Reader {
 public:
  // REQUIRES: `in` outlives this reader.
  explicit Reader(BufferedInput& in) : in_(in) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Peek gives the first byte of the value at hand (-1 at the end), to choose how to read it.
  int Peek() { return in_.Peek(); }

  // ReadWhole reads the whole input as one value through `value` (called at its first
  // byte): white space may surround it, nothing may follow it.
  template <class V>
  bool ReadWhole(V&& value) {
    in_.SkipSpace();
    if (in_.Peek() < 0) return Syntax("no JSON value");
    if (!value()) return false;
    in_.SkipSpace();
    if (in_.Peek() >= 0) return Syntax("content after the JSON value");
    return true;
  }

  // Literal reads `word` ("null", "true" or "false").
  bool Literal(std::string_view word);

  // ReadString reads a string into `out` (replacing its content), or checks and drops it
  // when `out` is null. Fails as WrongKind("expected text") on any other value.
  bool ReadString(std::string* out);

  // ReadInt64 reads a number that must be an integer within the signed 64-bit range: a
  // fraction or an exponent fails, even when the value is integral (4.0, 1e2). Fails as
  // WrongKind("expected a number") on any other value.
  bool ReadInt64(int64_t& v);

  // ReadBool reads true or false. Fails as WrongKind("expected a boolean") on any other value.
  bool ReadBool(bool& v);

  // ReadList reads an array, calling `element` at the first byte of each element; `index`
  // gives the index of the element that failed, for Message(). Fails as WrongKind("expected
  // a list") when the value is not an array.
  template <class E, class I>
  bool ReadList(E&& element, I&& index) {
    if (in_.Peek() != '[') return WrongKind("expected a list");
    bool done = false;
    if (!Open(']', done)) return false;
    while (!done) {
      in_.SkipSpace();
      if (!element()) return Within(std::to_string(index()));
      if (!Next(']', done)) return false;
    }
    return true;
  }

  // ReadMembers reads an object, calling `member` with each key (which it may move from) at
  // the first byte of the member's value; a failing `member` names its own place (Within).
  // Fails as WrongKind("expected an object") when the value is not an object.
  template <class M>
  bool ReadMembers(M&& member) {
    if (in_.Peek() != '{') return WrongKind("expected an object");
    bool done = false;
    if (!Open('}', done)) return false;
    std::string key;
    while (!done) {
      in_.SkipSpace();
      if (!ReadKey(key) || !member(key)) return false;
      if (!Next('}', done)) return false;
    }
    return true;
  }

  // SkipValue checks one value of any kind and drops it, without recursion.
  bool SkipValue();

  // ---- failures: each records its text and returns false, for `return Fail(...)` ----

  // Fail: a value that is valid JSON but not acceptable to the caller.
  bool Fail(std::string what);
  // WrongKind: a value of the wrong JSON kind, or the end of the input where a value belongs.
  bool WrongKind(std::string what);
  // Syntax: the text is not JSON; the message gives the byte offset, or says that the
  // source failed.
  bool Syntax(std::string_view what);
  // Within adds one step (a key or an index) to the path of the failing value, innermost
  // first, as a failure passes outwards.
  bool Within(std::string step);

  // Message: the failure as "<path>: <what>" ("users/900001/points: expected a number"),
  // or only <what> at the top level.
  std::string Message() const;

 private:
  // Open enters the array or object whose opening byte is next; `done` tells whether it was
  // empty, and so is already left.
  bool Open(char close, bool& done);
  // Next reads what follows an element or member: ',' (more to come) or `close` (`done`,
  // the container is left).
  bool Next(char close, bool& done);
  // ReadKey reads `"key" :`, leaving the input at the value.
  bool ReadKey(std::string& key);
  // ReadStringRest reads the rest of a string after its opening quote.
  bool ReadStringRest(std::string* out);
  // Escape reads one escape at its backslash.
  bool Escape(std::string* out);
  // ReadNumber reads a number into num_ and checks its grammar; `integral` tells whether it
  // has neither fraction nor exponent.
  bool ReadNumber(bool* integral);

  BufferedInput& in_;
  size_t depth_ = 0;
  std::string num_;       // the number being read
  std::string skip_key_;  // keys of skipped members
  std::string what_;
  std::vector<std::string> path_;  // innermost first
};

}  // namespace meritbook::models::json
