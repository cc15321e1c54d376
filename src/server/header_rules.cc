#include "server/header_rules.h"

#include <algorithm>

#include "base/text.h"

namespace meritbook::server {

namespace {

bool IsTokenChar(char c) {
  if (base::IsAsciiAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// TrimBlanks removes the optional white space (blanks and tabs) around a list element.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

std::string SafeFieldValue(std::string_view value) {
  // Blanks rather than a refusal, as other servers do: the rest of the reply stays usable.
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool IsFramingField(std::string_view name) {
  return base::EqualsIgnoreCase(name, "Content-Length") ||
         base::EqualsIgnoreCase(name, "Transfer-Encoding") ||
         base::EqualsIgnoreCase(name, "Connection");
}

int TransferCodingProblem(const http::Headers& headers, bool chunked) {
  bool present = false;
  bool other = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!base::EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view coding = TrimBlanks(rest.substr(0, comma));
      if (!coding.empty() && !base::EqualsIgnoreCase(coding, "chunked")) other = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return 0;
  if (!chunked) return 400;  // the body's length cannot be determined
  return other ? 501 : 0;    // a coding this server does not decode
}

}  // namespace meritbook::server
