// The local accounts in the API: applying what the command line changed, and changing
// one's own password.
#include <string>

#include "auth/local_accounts.h"
#include "auth/sessions.h"
#include "auth/sign_in_log.h"
#include "base/log.h"
#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/request_token.h"

namespace meritbook::httpapi {

namespace {

constexpr std::string_view kNoLocalAccount =
    "No local account: a directory user changes the password in the directory";
constexpr std::string_view kWrongPassword = "The old password is wrong";

}  // namespace

models::Status API::SyncAccounts() {
  if (db_) return models::Ok();
  if (accounts_->ChangedElsewhere()) sync_pending_.store(true);
  if (!sync_pending_.load()) return models::Ok();
  std::lock_guard g(sync_mu_);
  // Another request may have applied it while this one waited.
  if (!sync_pending_.exchange(false)) return models::Ok();
  models::Result<models::AccountMap> all = accounts_->All();
  models::Status s = models::Ok();
  if (!all) {
    s = models::Fail(all.error());
  } else if (!all->empty()) {  // no accounts: nothing to apply, and no need to load the data
    // The command line changed the accounts; the server makes what follows of it alone.
    models::AuditLog audit(auth::ServerActor());
    const auto change = [&](models::DataStore& d) -> models::Status {
      for (const auto& [login, a] : *all) auth::ApplyAccount(d, login, a, &audit);
      return models::Ok();
    };
    s = store_.Update(change, &audit);
  }
  if (!s) {
    sync_pending_.store(true);
    base::Log("accounts: cannot apply the local accounts: " + s.error().message);
  }
  return s;
}

void API::HandleChangePassword(http::Response& w, http::Request& r) {
  std::optional<auth::Caller> caller = RequireCaller(w, r);
  if (!caller) return;
  if (r.method != "POST")
    return http::WriteError(w, models::Error::MethodNotAllowed("Method Not Allowed"));
  http::FormMap f = http::ReadBodyMap(r);
  const std::string& old_password = f["old_password"];
  const std::string& new_password = f["new_password"];
  const std::string& login = caller->user.Login;

  models::Result<std::optional<models::Account>> found = accounts_->Find(login);
  if (!found) return http::WriteError(w, found.error());
  // A token names its login; the account must also be the caller's user.
  if (!*found || (*found)->VyID != caller->user.VyID) {
    return http::WriteError(w, models::Error::NotFound(std::string(kNoLocalAccount)));
  }
  if (models::Status rules = auth::CheckNewPassword(login, new_password); !rules) {
    return http::WriteError(w, rules.error());
  }

  // The old password is judged as a sign-in is, pauses included.
  const std::string client = ClientOf(r);
  auto attempt = login_throttle_.Begin(client, login);
  if (!attempt) {
    const std::string n = std::to_string(attempt.error().count());
    http::WriteError(
        w, models::Error::TooManyRequests("Too many sign-in attempts; try again in " + n + " s"));
    w.headers.Set("Retry-After", n);
    return;
  }
  const models::Account& account = **found;
  models::Result<bool> ok = account.Disabled != 0 ? models::Result<bool>(false)
                                                  : hasher_.Verify(account.Hash, old_password);
  if (!ok) {
    http::WriteError(w, ok.error());
    if (ok.error().code == models::ErrorCode::kBusy) w.headers.Set("Retry-After", "1");
    return;
  }
  if (!*ok) {
    auth::LogSignIn(auth::SignInEvent::kRefused, login, client, attempt->Failed());
    return http::WriteError(w, models::Error::Unauthenticated(std::string(kWrongPassword)));
  }
  attempt->Succeeded();

  models::Result<std::string> hash = hasher_.Hash(new_password);
  if (!hash) {
    http::WriteError(w, hash.error());
    if (hash.error().code == models::ErrorCode::kBusy) w.headers.Set("Retry-After", "1");
    return;
  }
  bool gone = false;
  models::Status s = accounts_->Change([&](models::AccountMap& all) -> models::Status {
    auto it = all.find(login);
    gone = it == all.end() || it->second.VyID != account.VyID;
    if (gone) return models::Ok();
    all[login].Hash = *hash;
    return models::Ok();
  });
  if (!s) return http::WriteError(w, s.error());
  if (gone) return http::WriteError(w, models::Error::NotFound(std::string(kNoLocalAccount)));
  models::AuditLog changed(ActorOf(caller->user, r));
  changed.Add("account.password", "account", login, account.VyID);  // never the hash
  if (models::Status noted = store_.Record(changed); !noted) {
    base::Log("accounts: cannot record a password change: " + noted.error().message);
  }

  // Whoever else holds a session of this user is signed out; the caller stays.
  const std::time_t now = authn_.Now();
  models::AuditLog audit(ActorOf(caller->user, r));
  const auto change = [&](models::DataStore& d) -> models::Status {
    std::optional<models::Session> current;
    if (auto it = d.Sessions->find(caller->session_key);
        !caller->session_key.empty() && it != d.Sessions->end()) {
      current = it->second;
    }
    authn_.EndAllOf(d, caller->user.VyID, now, &audit);
    if (current) {
      d.Sessions.mut()[caller->session_key] = *current;
      // The caller's session is put back as it was: it did not end.
      std::erase_if(audit.events(), [&](const models::Event& e) {
        return e.ObjectKind == "session" && e.ObjectID == auth::SessionIdOf(caller->session_key);
      });
    }
    return models::Ok();
  };
  s = store_.Update(change, &audit);
  if (!s) return http::WriteError(w, s.error());
  LogSignInEvent("changed the password", login, client);
  http::WriteJson(w, 200, json::Object{{"ok", true}});
}

}  // namespace meritbook::httpapi
