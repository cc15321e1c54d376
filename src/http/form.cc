/*
 * Turns URL-encoded pairs and media-type headers into owned, decoded strings. Both parsers work by
 * shortening a string_view from the front, and the Consume helpers cut what they take off the
 * caller's view, so whatever remains is the input of the next step. They treat bad input
 * differently: the pair parser skips a bad pair, remembers the failure and goes on, while the
 * header parser gives up at the first bad parameter. Both rely on PercentDecode, but just the pair
 * parser has it read "+" as a blank.
 */
#include "http/form.h"

#include <utility>

#include "base/text.h"

namespace meritbook::http {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTSpecial(char c) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}

// Control characters, the blank, DEL and bytes from 0x80 up all end a token, as do the separators
// of IsTSpecial.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// ConsumeToken splits the leading run of token characters off `v`.
std::string_view ConsumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  std::string_view tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

// ConsumeValue takes a token or a quoted string off `v`. Inside quotes a backslash escapes
// only a special character, so unescaped Windows paths in file names survive as sent.
std::optional<std::string> ConsumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view tok = ConsumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  // With `"C:\dir\"x"` the backslash before d stays, since d is no special character, while the
  // one before the quote is dropped and the quote kept, giving `C:\dir"x`. `v` is shortened only
  // once the closing quote is found.
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;  // unterminated
}

// ValidType accepts "token" or "token/token".
bool ValidType(std::string_view t) {
  // `t` is a copy of the caller's view, so consuming it here leaves the caller's text whole.
  // Anything left after the second token, as in "text/plain x", refuses the type.
  std::string_view first = ConsumeToken(t);
  if (first.empty()) return false;
  if (t.empty()) return true;
  if (t.front() != '/') return false;
  t.remove_prefix(1);
  std::string_view second = ConsumeToken(t);
  return !second.empty() && t.empty();
}

// Decode2231 decodes an extended value "charset'language'percent-encoded"; only UTF-8 and
// US-ASCII are understood.
std::optional<std::string> Decode2231(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::AsciiLowered(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // For "utf-8'en'a%20b" the quotes are at 5 and 8, and the rest decodes to "a b". Quotes after
  // the second belong to the text, and "+" stays a plus.
  return PercentDecode(v.substr(q2 + 1), false);
}

}  // namespace

const std::string* FormValues::First(std::string_view key) const {
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return nullptr;
  // The pointer refers into the map's own vector, so a later Add to the same key may invalidate
  // it.
  return &it->second.front();
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;  // fewer than two characters follow
      int hi = base::HexDigitValue(s[i + 1]);
      int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Skipping both digits means the output is never decoded again: "%2541" gives "%41".
      // Likewise "%2B" gives a real plus, even when a bare "+" becomes a blank.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ParseUrlEncoded(std::string_view s, FormValues& out) {
  bool ok = true;
  size_t pairs = 0;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    // This looks at the raw text, so an escaped "%3B" passes and decodes to a semicolon.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    if (pair.empty()) continue;
    // Pairs are counted once stored, so skipped ones use up none of the limit. Exactly
    // kMaxFormPairs pairs still succeed; the next non-empty one without a ";" ends the parse.
    if (pairs == kMaxFormPairs) return false;
    // The split is at the first "=", so "a=b=c" gives a the value "b=c".
    size_t eq = pair.find('=');
    std::optional<std::string> key = PercentDecode(pair.substr(0, eq), true);
    if (!key) {
      ok = false;
      continue;
    }
    std::optional<std::string> value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    if (!value) {
      ok = false;
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
    ++pairs;
  }
  return ok;
}

MediaType ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string type = base::AsciiLowered(Trim(v.substr(0, semi)));
  if (!ValidType(type)) return mt;
  mt.type = std::move(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);

  // Parameters are gathered under their names as sent, so "name" and "name*" can both appear
  // without counting as a repeat; they are merged after the loop.
  std::map<std::string, std::string> raw;
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    // Kept because the attempt below consumes `rest`, and the trailing semicolon check needs the
    // text from before it. "a/b; " passes, but "a/b;;" leaves ";;" here and is refused.
    std::string_view before = rest;
    bool ok = false;
    std::string key;
    std::optional<std::string> value;
    if (rest.front() == ';') {
      rest = TrimLeft(rest.substr(1));
      key = base::AsciiLowered(ConsumeToken(rest));
      rest = TrimLeft(rest);
      if (!key.empty() && !rest.empty() && rest.front() == '=') {
        rest = TrimLeft(rest.substr(1));
        value = ConsumeValue(rest);
        ok = value.has_value();
      }
    }
    if (!ok) {
      if (Trim(before) == ";") break;  // a trailing semicolon is tolerated
      return mt;                       // type kept, no parameters, not valid
    }
    if (!raw.emplace(key, std::move(*value)).second) {
      mt.type.clear();  // a repeated name makes the whole value ambiguous
      return mt;
    }
  }

  for (auto& [key, value] : raw) {
    if (key.ends_with('*')) {
      std::string base = key.substr(0, key.size() - 1);
      // An extended value that does not decode is dropped without making the header invalid, and a
      // plain value of the same name then stands.
      if (std::optional<std::string> decoded = Decode2231(value)) {
        mt.params[base] = std::move(*decoded);  // the extended form wins over the plain one
      }
    } else {
      mt.params.emplace(key, value);  // sorts before "key*", which may replace it
    }
  }
  mt.valid = true;
  return mt;
}

}  // namespace meritbook::http
