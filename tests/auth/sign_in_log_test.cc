// The sign-in log line: one line whatever the login name holds, no way to forge another.
#include "auth/sign_in_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace meritbook::auth {
namespace {

using namespace std::chrono_literals;

// Each row builds one line and compares the whole of it, so quoting, escapes, the client and the
// tail are checked together. In the forged row the quote comes out as \" and the line feed as
// \x0a, which keeps the second "login:" inside the quoted name.
TEST(SignInLogLineTest, NamesTheEventTheLoginAndTheClient) {
  const struct {
    const char* label;
    SignInEvent event;
    // A std::string because a login may hold a NUL: the controls row passes 7 bytes, and a plain
    // char pointer would end after 5, at the \0.
    std::string login;
    // An empty client must print as "-", so the field after "from" is never blank.
    std::string client;
    // Zero leaves the pause out of the line; 900s adds "; paused for 900 s" after the outcome.
    std::chrono::seconds pause;
    // Raw strings spell the escapes as they are printed: \x0a here is four characters. For a cut
    // name the "..." stands after the closing quote, so 68 bytes give 64 quoted ones and then the
    // dots.
    std::string want;
  } cases[] = {
      {"signed in", SignInEvent::kSignedIn, "admin", "203.0.113.7", 0s,
       R"(login: "admin" from 203.0.113.7: signed in)"},
      {"refused", SignInEvent::kRefused, "student", "2001:db8::1", 0s,
       R"(login: "student" from 2001:db8::1: refused)"},
      {"refused with a pause", SignInEvent::kRefused, "admin", "203.0.113.7", 900s,
       R"(login: "admin" from 203.0.113.7: refused; paused for 900 s)"},
      {"signed out", SignInEvent::kSignedOut, "tutor", "203.0.113.7", 0s,
       R"(login: "tutor" from 203.0.113.7: signed out)"},
      {"no client address", SignInEvent::kRefused, "admin", "", 0s,
       R"(login: "admin" from -: refused)"},
      {"empty name", SignInEvent::kRefused, "", "203.0.113.7", 0s,
       R"(login: "" from 203.0.113.7: refused)"},
      {"Cyrillic kept", SignInEvent::kRefused, "Иванов", "203.0.113.7", 0s,
       R"(login: "Иванов" from 203.0.113.7: refused)"},
      {"a forged line after a line feed", SignInEvent::kRefused,
       "x\" from 1.2.3.4: refused\n2026/01/01 00:00:00 login: \"admin", "203.0.113.7", 0s,
       R"(login: "x\" from 1.2.3.4: refused\x0a2026/01/01 00:00:00 login: \"admin" from )"
       R"(203.0.113.7: refused)"},
      {"controls, backslash, DEL", SignInEvent::kRefused, std::string("a\r\t\\\x7f\0b", 7),
       "203.0.113.7", 0s, R"(login: "a\x0d\x09\\\x7f\x00b" from 203.0.113.7: refused)"},
      {"bytes that are not UTF-8", SignInEvent::kRefused, "a\xff\xc3(", "203.0.113.7", 0s,
       R"(login: "a\xff\xc3(" from 203.0.113.7: refused)"},
      {"C1 control and separators", SignInEvent::kRefused, "a\u0085b\u2028c\u2029", "203.0.113.7",
       0s, R"(login: "a\u0085b\u2028c\u2029" from 203.0.113.7: refused)"},
      {"cut at 64 bytes", SignInEvent::kRefused, std::string(64, 'n') + "tail", "203.0.113.7", 0s,
       "login: \"" + std::string(64, 'n') + "\"... from 203.0.113.7: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SignInLogLine(c.event, c.login, c.client, c.pause), c.want);
  }
}

}  // namespace
}  // namespace meritbook::auth
