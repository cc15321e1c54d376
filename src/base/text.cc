/*
 * Byte-level text helpers: ASCII case and digits, hex output, Unicode white space, and UTF-8
 * encoding, checking and cutting. The UTF-8 side rests on one decoder step that gives the length
 * of the well-formed sequence at an index, or 0. Validation stops at a 0, while repairing, cutting
 * and counting treat that byte as one character and move on by one, so they get to the end of any
 * input. Nothing here keeps state between calls.
 */
#include "base/text.h"

#include <algorithm>

namespace meritbook::base {

std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

bool IsAsciiDigits(std::string_view s) {
  // Without this, an empty string would pass the loop and count as a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The high half of each byte comes first: 0xAF gives "af", 0x05 gives "05".
std::string LowerHex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kLowerHexDigits[bytes[i] >> 4];
    out += kLowerHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

void AppendUpperHexByte(std::string& out, unsigned char b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0F];
}

// Gives the byte length of the white space character that `s` starts with, or 0 when it starts
// with none or is empty. The size tests come before the bytes are read, so a character cut short
// at the end counts as no space.
size_t UnicodeSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (s.size() >= 2 && c0 == 0xC2) {
    const unsigned char c1 = static_cast<unsigned char>(s[1]);
    if (c1 == 0x85 || c1 == 0xA0) return 2;  // U+0085 NEL, U+00A0 NO-BREAK SPACE
  }
  if (s.size() >= 3) {
    const unsigned char c1 = static_cast<unsigned char>(s[1]);
    const unsigned char c2 = static_cast<unsigned char>(s[2]);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && c1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
    }
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = UnicodeSpaceLength(s)) s.remove_prefix(n);
  // UTF-8 is self-synchronising, so trying the three possible lengths at the end is exact.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The length must equal n: for a tail of " x", n = 2 finds a space of length 1, which is not
      // the whole tail. For a tail of C2 A0, n = 1 finds nothing and n = 2 matches.
      if (UnicodeSpaceLength(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
// The caller must pass a valid code point, as surrogates and values above U+10FFFF are not
// filtered here.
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

// REQUIRES: i < s.size(), since the lead byte is read at once. A sequence running past the end
// gives 0, the same as a malformed one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // 80 to BF are continuation bytes and cannot lead; C0 and C1 could only start overlong forms of
  // ASCII.
  if (c < 0xC2) return 0;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0xE0) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Counts the bytes that are not continuation bytes, which on valid UTF-8 is the number of
// characters. On broken input it can differ from CountChars: a lone 0x80 counts 0 here and 1
// there.
uint64_t CharCount(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    // Each bad byte gets its own U+FFFD: a cut-off E2 82 yields two. The result can therefore
    // outgrow the reserved size, three bytes for one.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string CutToChars(std::string_view s, size_t n) {
  size_t at = 0;
  // Stops at whichever comes first, n characters or the end, and never inside a valid sequence:
  // "aéb" cut to 2 ends at byte 3, after the two-byte é.
  for (size_t chars = 0; at < s.size() && chars < n; ++chars) {
    const size_t len = Utf8SequenceLength(s, at);
    at += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, std::min(at, s.size())));
}

// Steps exactly as CutToChars does, so cutting to at least this many characters returns the text
// whole.
size_t CountChars(std::string_view s) {
  size_t chars = 0;
  for (size_t at = 0; at < s.size(); ++chars) {
    const size_t len = Utf8SequenceLength(s, at);
    at += len == 0 ? 1 : len;
  }
  return chars;
}

}  // namespace meritbook::base
