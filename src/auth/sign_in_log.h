// sign_in_log.h: the log line of each sign-in event: a sign-in, a refusal (with the pause it
// starts), a sign-out. It names the login name and the client's address; never a password
// nor a token.
//
//   auth::LogSignIn(SignInEvent::kRefused, login, request.client, pause);
//   // 2026/01/02 10:00:00 login: "admin" from 203.0.113.7: refused; paused for 2 s
//
// Thread-safety: plain functions; base::Log writes each line whole.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace meritbook::auth {

enum class SignInEvent { kSignedIn, kRefused, kSignedOut };

// SignInLogLine gives the line LogSignIn writes, without the date: `login: "<name>" from
// <client>: <what>`. The name is cut to 64 bytes (marked by "..." after the closing quote),
// and quotes, backslashes, control characters, line and paragraph separators and bytes that
// are not UTF-8 are escaped (\" \\ \xNN \uNNNN), so the line stays one line that cannot be
// mistaken for another. An empty client is written "-". `pause`, when above 0 s, adds
// "; paused for N s" to a refusal.
std::string SignInLogLine(SignInEvent event, std::string_view login, std::string_view client,
                          std::chrono::seconds pause = std::chrono::seconds(0));

// QuotedForLog gives `text` in double quotes, escaped as SignInLogLine escapes a login
// name but not cut: for names and entries that other log lines mention.
std::string QuotedForLog(std::string_view text);

// LogSignIn writes that line to the log.
void LogSignIn(SignInEvent event, std::string_view login, std::string_view client,
               std::chrono::seconds pause = std::chrono::seconds(0));

}  // namespace meritbook::auth
