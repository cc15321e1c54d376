// text.h: small text helpers every module uses: ASCII case, hex digits, Unicode white space,
// UTF-8 validity.
//
//   if (base::EqualsIgnoreCase(name, "Content-Length")) ...
//   std::string_view key = base::TrimUnicodeSpace(raw_key);
//   std::string code = base::LowerHex(digest, sizeof digest);
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace meritbook::base {

// AsciiLower lower-cases A-Z and leaves every other byte alone (no locale).
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// AsciiLowered gives `s` with A-Z lower-cased.
std::string AsciiLowered(std::string_view s);

// EqualsIgnoreCase compares two texts, A-Z matching a-z; other bytes must be equal.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// StartsWithIgnoreCase tells whether `s` begins with `prefix`, A-Z matching a-z.
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);

// HexDigitValue gives the value of a hex digit of either case, or -1.
int HexDigitValue(char c);

// kLowerHexDigits maps a value 0-15 to its lower-case hex digit.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// LowerHex writes `n` bytes as lower-case hex, two digits a byte.
std::string LowerHex(const unsigned char* bytes, size_t n);

// AppendUpperHexByte appends `b` as two upper-case hex digits (percent-encoding).
void AppendUpperHexByte(std::string& out, unsigned char b);

// IsAsciiDigit: `c` is 0-9 (never a byte of a multi-byte character, nor a locale's digit).
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// IsAsciiAlpha: `c` is an ASCII letter, A-Z or a-z.
constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// IsAsciiAlnum: `c` is an ASCII letter or digit (never a byte of a multi-byte character).
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// IsAsciiDigits: `s` is one or more ASCII digits and nothing else.
bool IsAsciiDigits(std::string_view s);

// AppendPercentEncoded appends `s` with each byte for which `keep(c)` is false written as
// "%" and two upper-case hex digits.
//
//   base::AppendPercentEncoded(out, name, [](char c) { return base::IsAsciiAlnum(c); });
template <class Keep>
void AppendPercentEncoded(std::string& out, std::string_view s, Keep&& keep) {
  for (char c : s) {
    if (keep(c)) {
      out += c;
    } else {
      out += '%';
      AppendUpperHexByte(out, static_cast<unsigned char>(c));
    }
  }
}

// UnicodeSpaceLength gives the byte length of the Unicode white-space character `s` begins
// with (ASCII blanks and controls \t..\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000), or 0 when it begins with none.
size_t UnicodeSpaceLength(std::string_view s);

// TrimUnicodeSpace removes leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// CharCount counts the Unicode characters of UTF-8 text (bytes that start a character):
// what the caps on stored texts count.
uint64_t CharCount(std::string_view text);

// IsValidUtf8 tells whether `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view s);

// SanitizeUtf8 replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD,
// which is what a write followed by a read of the text gives.
std::string SanitizeUtf8(std::string_view s);

// AppendUtf8 appends the UTF-8 form of code point `cp`. REQUIRES: cp <= 0x10FFFF.
void AppendUtf8(std::string& out, uint32_t cp);

// Utf8SequenceLength gives the length of the valid UTF-8 sequence starting at s[i] (1 for
// ASCII), or 0 when none starts there.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// CutToChars keeps the first `n` characters (UTF-8 sequences; a stray byte counts as one) of
// `s`, so a cut never splits a character.
std::string CutToChars(std::string_view s, size_t n);

// CountChars counts the characters of `s` as CutToChars does.
size_t CountChars(std::string_view s);

}  // namespace meritbook::base
