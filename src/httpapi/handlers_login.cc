#include <openssl/crypto.h>

#include <chrono>
#include <string>

#include "auth/demo_accounts.h"
#include "auth/sign_in_log.h"
#include "auth/token.h"
#include "base/text.h"
#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/request_token.h"
#include "models/codec.h"

namespace meritbook::httpapi {

namespace {

constexpr std::string_view kLoginOK = "Авторизация успешна";
constexpr std::string_view kLoginRefused = "Неверный логин или пароль";

// PasswordMatches compares in time independent of where the texts differ; only the length
// shows.
bool PasswordMatches(std::string_view given, std::string_view want) {
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

void WriteRefusal(http::Response& w) {
  http::WriteJson(w, 401, json::Object{{"message", kLoginRefused}});
}

// WriteTooManyAttempts: 429 while the client's sign-ins with this name are paused.
void WriteTooManyAttempts(http::Response& w, std::chrono::seconds wait) {
  const std::string n = std::to_string(wait.count());
  http::WriteError(w, 429, "Too many sign-in attempts; try again in " + n + " s");
  w.headers.Set("Retry-After", n);
}

}  // namespace

void API::HandleLogin(http::Response& w, http::Request& r) {
  http::FormMap f = http::ReadBodyMap(r);
  const std::string login(base::TrimUnicodeSpace(f["login"]));
  const std::string& password = f["password"];

  const std::string client = ClientOf(r);
  auto attempt = login_throttle_.Begin(client, login);
  if (!attempt) return WriteTooManyAttempts(w, attempt.error());
  std::optional<auth::DemoAccount> acct = auth::FindDemoAccount(login, cfg_.demo_password);
  // With no password configured the demo accounts stay closed.
  if (!acct || acct->Password.empty() || !PasswordMatches(password, acct->Password)) {
    auth::LogSignIn(auth::SignInEvent::kRefused, login, client, attempt->Failed());
    return WriteRefusal(w);
  }
  attempt->Succeeded();
  const models::User& account = acct->User;

  // Every login is a session of its own, with a token nobody has seen before.
  models::Result<auth::NewSession> session =
      authn_.Begin(account.VyID, login, client, r.headers.Get("User-Agent"));
  if (!session) return http::WriteError(w, session.error());
  models::Status s = store_.Update([&](models::DataStore& d) -> models::Status {
    models::User u = account;
    const models::UserMap& users = d.Users.get();
    if (auto it = users.find(u.VyID); it != users.end()) {
      u.Points = it->second.Points;
      u.IsPublished = it->second.IsPublished;
      u.IsPublic = it->second.IsPublic;
      u.Img = it->second.Img;
    } else {
      u.Points = 0;
      u.IsPublished = models::FlagText(false);
      u.IsPublic = models::FlagText(false);
    }
    d.Users.mut()[u.VyID] = std::move(u);
    d.Sessions.mut()[session->key] = session->session;
    return models::Ok();
  });
  if (!s) return http::WriteError(w, s.error());
  auth::LogSignIn(auth::SignInEvent::kSignedIn, login, client);

  models::LoginUserResponse user;
  user.ID = account.VyID;
  user.Login = login;
  user.Fio = account.VyFio.empty() ? login : account.VyFio;
  user.Code = account.Code;
  user.Tutor = account.Tutor;
  user.Admin = account.Admin;
  user.Faculty = account.Faculty;
  user.Type = (account.Code == "0" || account.Code == "2") ? "student" : "employee";

  http::WriteJson(w, 200,
                  json::Object{{"jwt", std::move(session->token)},
                               {"message", kLoginOK},
                               {"user", models::ToValue(std::move(user))}});
}

}  // namespace meritbook::httpapi
