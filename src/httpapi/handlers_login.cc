#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/demo_accounts.h"
#include "auth/directory.h"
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

// kDemoAccountKeys: a demo account sets every key of its record but the points, the
// publication flags and the avatar.
const std::vector<std::string_view> kDemoAccountKeys = {
    "vy_fio",  "code",       "tutor",   "admin", "faculty",   "vy_lvl",
    "vy_form", "vy_faculty", "vy_curs", "vy_gt", "vy_gt_name"};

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
  // The record the sign-in writes, and the keys of it that its source sets; the stored
  // record keeps the others.
  models::User account;
  std::vector<std::string_view> set_keys = kDemoAccountKeys;
  std::optional<auth::DirectorySignIn> from_directory;
  if (directory_) {
    models::Result<auth::DirectorySignIn> v = directory_->SignIn(login, password);
    // The built-in accounts need no directory: they still sign in while it is out of reach.
    if (!v && !auth::FindDemoAccount(login, cfg_.demo_password)) {
      return http::WriteError(w, v.error());
    }
    if (v && v->verdict != auth::DirectorySignIn::Verdict::kNoEntry) from_directory = std::move(*v);
  }
  if (from_directory) {
    if (from_directory->verdict != auth::DirectorySignIn::Verdict::kSignedIn) {
      auth::LogSignIn(auth::SignInEvent::kRefused, login, client, attempt->Failed());
      return WriteRefusal(w);
    }
    account = std::move(from_directory->user);
    set_keys = std::move(from_directory->set_keys);
  } else {
    std::optional<auth::DemoAccount> acct = auth::FindDemoAccount(login, cfg_.demo_password);
    // With no password configured the demo accounts stay closed.
    if (!acct || acct->Password.empty() || !PasswordMatches(password, acct->Password)) {
      auth::LogSignIn(auth::SignInEvent::kRefused, login, client, attempt->Failed());
      return WriteRefusal(w);
    }
    account = std::move(acct->User);
  }
  attempt->Succeeded();

  // Every login is a session of its own, with a token nobody has seen before.
  models::Result<auth::NewSession> session =
      authn_.Begin(account.VyID, login, client, r.headers.Get("User-Agent"));
  if (!session) return http::WriteError(w, session.error());
  // The reply shows the record as stored, which a directory sign-in fills only in part.
  models::User stored;
  models::Status s = store_.Update([&](models::DataStore& d) -> models::Status {
    models::User u = account;
    const models::UserMap& users = d.Users.get();
    if (auto it = users.find(u.VyID); it != users.end()) {
      u = it->second;
      for (const models::Column<models::User>& c : models::ColumnsOf<models::User>()) {
        auto* text = std::get_if<std::string models::User::*>(&c.member);
        if (text != nullptr &&
            std::find(set_keys.begin(), set_keys.end(), c.key) != set_keys.end()) {
          u.*(*text) = account.*(*text);
        }
      }
    } else {
      u.Points = 0;
      u.IsPublished = models::FlagText(false);
      u.IsPublic = models::FlagText(false);
    }
    stored = u;
    d.Users.mut()[u.VyID] = std::move(u);
    d.Sessions.mut()[session->key] = session->session;
    return models::Ok();
  });
  if (!s) return http::WriteError(w, s.error());
  auth::LogSignIn(auth::SignInEvent::kSignedIn, login, client);

  models::LoginUserResponse user;
  user.ID = stored.VyID;
  user.Login = login;
  user.Fio = stored.VyFio.empty() ? login : stored.VyFio;
  user.Code = stored.Code;
  user.Tutor = stored.Tutor;
  user.Admin = stored.Admin;
  user.Faculty = stored.Faculty;
  user.Type = (stored.Code == "0" || stored.Code == "2") ? "student" : "employee";

  http::WriteJson(w, 200,
                  json::Object{{"jwt", std::move(session->token)},
                               {"message", kLoginOK},
                               {"user", models::ToValue(std::move(user))}});
}

}  // namespace meritbook::httpapi
