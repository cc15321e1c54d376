/*
 * Builds one-line log entries for sign-in events around text a client may have chosen.
 * AppendEscaped does the escaping for both SignInLogLine, which cuts the login first, and
 * QuotedForLog, which keeps the whole text. LogSignIn passes the finished line to base::Log. No
 * state is kept between calls.
 */
#include "auth/sign_in_log.h"

#include "base/log.h"
#include "base/text.h"

namespace meritbook::auth {

namespace {

constexpr size_t kMaxLoggedLoginBytes = 64;

void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Escaping the backslash too keeps a typed \x0a, logged as \\x0a, distinct from a real
    // newline, logged as \x0a.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // ASCII left at this point is a control character or DEL; length 0 sends it to the hex branch
    // instead of copying it raw.
    const size_t n = c < 0x80 ? 0 : base::Utf8SequenceLength(s, i);
    if (n == 0) {  // a control character, or a byte that starts no UTF-8 sequence
      out += "\\x";
      out.push_back(base::kLowerHexDigits[c >> 4]);
      out.push_back(base::kLowerHexDigits[c & 0xf]);
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // C1 controls (U+0080..U+009F), and the separators some viewers break lines at.
    const bool breaks = (n == 2 && c == 0xc2 && static_cast<unsigned char>(seq[1]) < 0xa0) ||
                        seq == "\u2028" || seq == "\u2029";
    if (breaks) {
      const uint32_t cp = n == 2 ? ((c & 0x1fu) << 6) | (static_cast<unsigned char>(seq[1]) & 0x3fu)
                                 : (seq == "\u2028" ? 0x2028u : 0x2029u);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(base::kLowerHexDigits[(cp >> shift) & 0xf]);
      }
    } else {
      out.append(seq);
    }
    i += n;
  }
}

}  // namespace

std::string SignInLogLine(SignInEvent event, std::string_view login, std::string_view client,
                          std::chrono::seconds pause) {
  std::string line = "login: \"";
  // The cut counts raw bytes before escaping, so 64 control characters can still fill 256
  // characters of the line.
  AppendEscaped(line, login.substr(0, kMaxLoggedLoginBytes));
  line += '"';
  // The dots stand outside the quotes, so a name that itself ends in "..." does not look cut.
  if (login.size() > kMaxLoggedLoginBytes) line += "...";
  line += " from ";
  line += client.empty() ? std::string_view("-") : client;
  switch (event) {
    case SignInEvent::kSignedIn:
      line += ": signed in";
      break;
    case SignInEvent::kRefused:
      line += ": refused";
      if (pause > std::chrono::seconds(0)) {
        line += "; paused for " + std::to_string(pause.count()) + " s";
      }
      break;
    case SignInEvent::kSignedOut:
      line += ": signed out";
      break;
  }
  return line;
}

std::string QuotedForLog(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text);
  out += '"';
  return out;
}

void LogSignIn(SignInEvent event, std::string_view login, std::string_view client,
               std::chrono::seconds pause) {
  base::Log(SignInLogLine(event, login, client, pause));
}

}  // namespace meritbook::auth
