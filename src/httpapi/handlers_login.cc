#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/demo_accounts.h"
#include "auth/directory.h"
#include "auth/local_accounts.h"
#include "auth/sessions.h"
#include "auth/sign_in_log.h"
#include "auth/token.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/request_token.h"
#include "models/codec.h"

namespace meritbook::httpapi {

namespace {

constexpr std::string_view kLoginOK = "Авторизация успешна";
constexpr std::string_view kLoginRefused = "Неверный логин или пароль";

// The fields a built-in account sets: all but the points, the publication flags and the
// avatar, which are the user's own.
const std::set<std::string_view> kDemoAccountKeys = {
    "vy_id",  "vy_fio",  "code",       "tutor",   "admin", "faculty",
    "vy_lvl", "vy_form", "vy_faculty", "vy_curs", "vy_gt", "vy_gt_name"};
// The fields a local account sets: its role's category and flags; its name when it has one.
const std::set<std::string_view> kLocalAccountKeys = {"vy_id", "code", "tutor", "admin", "faculty"};
const std::set<std::string_view> kLocalAccountKeysWithName = {"vy_id", "vy_fio", "code",
                                                              "tutor", "admin",  "faculty"};

// PasswordMatches compares in time independent of where the texts differ; only the length
// shows.
bool PasswordMatches(std::string_view given, std::string_view want) {
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

void WriteRefusal(http::Response& w) {
  http::WriteJson(w, http::StatusOf(models::ErrorCode::kUnauthenticated),
                  json::Object{{"message", kLoginRefused}});
}

// WriteTooManyAttempts: 429 while the client's sign-ins with this name are paused.
void WriteTooManyAttempts(http::Response& w, std::chrono::seconds wait) {
  const std::string n = std::to_string(wait.count());
  http::WriteError(
      w, models::Error::TooManyRequests("Too many sign-in attempts; try again in " + n + " s"));
  w.headers.Set("Retry-After", n);
}

// WriteHashingError: the hasher's refusal when too many sign-ins wait (503, to be tried
// again shortly), or its failure.
void WriteHashingError(http::Response& w, const models::Error& e) {
  http::WriteError(w, e);
  if (e.code == models::ErrorCode::kBusy) w.headers.Set("Retry-After", "1");
}

// MergeUser gives the record a sign-in stores: the stored record with the fields under
// `keys` taken from `source`, or, for a user new here, `source` with no points, unpublished.
models::User MergeUser(const models::User* stored, const models::User& source,
                       const std::set<std::string_view>& keys) {
  if (stored == nullptr) {
    models::User u = source;
    u.Points = 0;
    u.IsPublished = models::FlagText(false);
    u.IsPublic = models::FlagText(false);
    return u;
  }
  models::User u = *stored;
  for (const models::Column<models::User>& c : models::ColumnsOf<models::User>()) {
    if (!keys.contains(c.key)) continue;
    std::visit([&](auto member) { u.*member = source.*member; }, c.member);
  }
  return u;
}

}  // namespace

void API::CompleteSignIn(http::Response& w, const http::Request& r, const std::string& login,
                         const std::string& client, const models::User& user,
                         const std::set<std::string_view>& source_keys) {
  // Every login is a session of its own, with a token nobody has seen before.
  models::Result<auth::NewSession> session =
      authn_.Begin(user.VyID, login, client, r.headers.Get("User-Agent"));
  if (!session) return http::WriteError(w, session.error());
  models::User stored;
  models::AuditLog audit({.id = user.VyID, .login = login, .client = client});
  const auto change = [&](models::DataStore& d) -> models::Status {
    const models::UserMap& users = d.Users.get();
    auto it = users.find(user.VyID);
    const models::User* before = it != users.end() ? &it->second : nullptr;
    stored = MergeUser(before, user, source_keys);
    // A user signing in again is nearly always stored as is; writing them anyway would copy
    // a chunk of the users for nothing.
    if (before == nullptr || !(*before == stored)) {
      audit.Record("login", "user", stored.VyID, stored.VyID, before, &stored, {"points"});
      d.Users.mut()[stored.VyID] = stored;
    }
    d.Sessions.mut()[session->key] = session->session;
    auth::RecordSession(&audit, "login", session->key, nullptr, &session->session);
    return models::Ok();
  };
  models::Status s = store_.Update(change, &audit);
  if (!s) return http::WriteError(w, s.error());
  auth::LogSignIn(auth::SignInEvent::kSignedIn, login, client);

  models::LoginUserResponse reply;
  reply.ID = stored.VyID;
  reply.Login = login;
  reply.Fio = stored.VyFio.empty() ? login : stored.VyFio;
  reply.Code = stored.Code;
  reply.Tutor = stored.Tutor;
  reply.Admin = stored.Admin;
  reply.Faculty = stored.Faculty;
  reply.Type = (stored.Code == "0" || stored.Code == "2") ? "student" : "employee";

  http::WriteJson(w, 200,
                  json::Object{{"jwt", std::move(session->token)},
                               {"message", kLoginOK},
                               {"user", models::ToValue(std::move(reply))}});
}

void API::HandleLogin(http::Response& w, http::Request& r) {
  http::FormMap f = http::ReadBodyMap(r);
  const std::string login(base::TrimUnicodeSpace(f["login"]));
  const std::string& password = f["password"];

  const std::string client = ClientOf(r);
  auto attempt = login_throttle_.Begin(client, login);
  if (!attempt) return WriteTooManyAttempts(w, attempt.error());
  auto refuse = [&] {
    auth::LogSignIn(auth::SignInEvent::kRefused, login, client, attempt->Failed());
    WriteRefusal(w);
  };

  // A local account with this name decides alone; then the directory, then the built-in
  // accounts.
  if (models::Status s = SyncAccounts(); !s) return http::WriteError(w, s.error());
  models::Result<std::optional<models::Account>> local = accounts_->Find(login);
  if (!local) return http::WriteError(w, local.error());
  if (*local) {
    const models::Account& a = **local;
    if (a.Disabled != 0) return refuse();
    models::Result<bool> ok = hasher_.Verify(a.Hash, password);
    if (!ok) return WriteHashingError(w, ok.error());
    if (!*ok) return refuse();
    attempt->Succeeded();
    const std::string now = base::LocalTimeRFC3339(authn_.Now());
    models::Status noted = accounts_->Change([&](models::AccountMap& all) -> models::Status {
      if (auto it = all.find(login); it != all.end()) all[login].LastSignIn = now;
      return models::Ok();
    });
    // The sign-in goes on: only the record of when it happened is missing.
    if (!noted) base::Log("accounts: cannot record a sign-in: " + noted.error().message);
    return CompleteSignIn(w, r, login, client, auth::UserOfAccount(a),
                          a.Fio.empty() ? kLocalAccountKeys : kLocalAccountKeysWithName);
  }

  // Then the directory: an entry found there decides.
  if (directory_) {
    models::Result<auth::DirectorySignIn> v = directory_->SignIn(login, password);
    // The built-in accounts need no directory: they still sign in while it is out of reach.
    if (!v && !auth::FindDemoAccount(login, cfg_.demo_password)) {
      return http::WriteError(w, v.error());
    }
    if (v && v->verdict != auth::DirectorySignIn::Verdict::kNoEntry) {
      if (v->verdict != auth::DirectorySignIn::Verdict::kSignedIn) return refuse();
      attempt->Succeeded();
      return CompleteSignIn(w, r, login, client, v->user,
                            std::set<std::string_view>(v->set_keys.begin(), v->set_keys.end()));
    }
  }

  std::optional<auth::DemoAccount> acct = auth::FindDemoAccount(login, cfg_.demo_password);
  // With no password configured the demo accounts stay closed.
  if (!acct || acct->password.empty() || !PasswordMatches(password, acct->password)) {
    return refuse();
  }
  attempt->Succeeded();
  CompleteSignIn(w, r, login, client, acct->user, kDemoAccountKeys);
}

}  // namespace meritbook::httpapi
