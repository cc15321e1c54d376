// The end of a sign-in: logging out, and a user's list of their own sessions.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "auth/sessions.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "http/params.h"
#include "http/reply.h"
#include "httpapi/api.h"
#include "httpapi/request_token.h"
#include "models/codec.h"
#include "portfolio/roles.h"

namespace meritbook::httpapi {

namespace {

// Both handlers identify the caller with RequireCaller and make their changes in a function passed
// to store_.Update, together with an audit log. Logging out ends the caller's current session, or
// all of the caller's sign-ins. The sessions handler lists one user's live sessions or ends one or
// all of them, and an administrator may name another user. A line goes to the server log only
// after the store has accepted the change, so a failed update is answered with its error and not
// logged as done.
constexpr std::string_view kSessionNotFound = "Session not found";
// A login name is the caller's text: the log keeps enough of it to recognise.
constexpr size_t kLoggedLoginChars = 100;

void WriteOk(http::Response& w) { http::WriteJson(w, 200, json::Object{{"ok", true}}); }

// LocalTime writes a stored time anew in the server's zone, which may have changed since it
// was stored; "" when there is none.
std::string LocalTime(const std::string& stored) {
  const std::optional<std::time_t> t = base::ParseRFC3339(stored);
  // Text that does not parse as a time also gives "", so a bad stored value leaves the field blank
  // and does not fail the whole list.
  return t ? base::LocalTimeRFC3339(*t) : std::string();
}

}  // namespace

// With event "signed out", login "demo" and an empty client, the line reads: auth: signed out:
// login "demo" from unknown.
void LogSignInEvent(std::string_view event, std::string_view login, std::string_view client) {
  std::string line = "auth: ";
  line += event;
  line += ": login ";
  json::AppendEscaped(line, base::CutToChars(login, kLoggedLoginChars), false);  // quoted
  line += " from ";
  line += client.empty() ? std::string_view("unknown") : client;
  base::Log(line);
}

void API::HandleLogout(http::Response& w, http::Request& r) {
  std::optional<auth::Caller> caller = RequireCaller(w, r);
  if (!caller) return;
  // Ending sessions changes the store: a link or a prefetch must not do it.
  if (r.method != "POST")
    return http::WriteError(w, models::Error::MethodNotAllowed("Method Not Allowed"));
  http::FormMap f = http::ReadBodyMap(r);
  // Exactly "1" counts: "true" or a missing field ends just the current session.
  const bool all = f["all"] == "1";
  const std::time_t now = authn_.Now();
  models::AuditLog audit(ActorOf(caller->user, r));
  const auto change = [&](models::DataStore& d) -> models::Status {
    const std::string& key = caller->session_key;
    if (all) {
      authn_.EndAllOf(d, caller->user.VyID, now, &audit, "logout");
    } else if (!key.empty()) {
      // A session already gone from the store is not an error: nothing is recorded and the logout
      // still succeeds.
      if (auto it = d.Sessions->find(key); it != d.Sessions->end()) {
        // Recorded before the erase, while the entry it points to still exists.
        auth::RecordSession(&audit, "logout", key, &it->second, nullptr);
        d.Sessions.mut().erase(key);
      }
    } else {
      // A signed token carries no issue time, so only all of its user's can end.
      auth::Authenticator::RefuseSignedTokens(d, caller->user.VyID, now, &audit, "logout");
    }
    return models::Ok();
  };
  models::Status s = store_.Update(change, &audit);
  if (!s) return http::WriteError(w, s.error());
  LogSignInEvent(all ? "signed out everywhere" : "signed out", caller->user.Login, ClientOf(r));
  WriteOk(w);
}

void API::HandleSessions(http::Response& w, http::Request& r) {
  std::optional<auth::Caller> caller = RequireCaller(w, r);
  if (!caller) return;
  http::FormMap f = http::ReadBodyMap(r);
  // An empty or missing "vy_id" means the caller, so the rights check below matters only when
  // another user is named.
  const std::string target = f["vy_id"].empty() ? caller->user.VyID : f["vy_id"];
  const std::string action = f["action"];

  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return http::WriteError(w, snap.error());
  // Rights come from the stored record now, never from what the token once said.
  if (target != caller->user.VyID && !portfolio::IsAdmin(**snap, caller->user.VyID)) {
    return http::WriteError(w, models::Error::PermissionDenied("Forbidden"));
  }
  const std::time_t now = authn_.Now();

  if (action.empty()) {
    std::vector<models::SessionInfo> list;
    for (const auth::SessionView& v : authn_.LiveSessionsOf(**snap, target, now)) {
      const models::Session& s = *v.session;
      // The reply carries the view's id and not the session's key; "end" takes this same id back.
      // A session with no last use shows its creation time there.
      list.push_back({.ID = v.id,
                      .Created = LocalTime(s.Created),
                      .LastUsed = LocalTime(s.LastUsed.empty() ? s.Created : s.LastUsed),
                      .Client = s.Client,
                      .Agent = s.Agent,
                      .Current = v.key == caller->session_key});
    }
    return http::WriteJson(w, 200, json::Object{{"sessions", models::ToValue(std::move(list))}});
  }
  // Listing has already returned, so it works with any method. Any other action, even an unknown
  // one, must come by POST.
  if (r.method != "POST")
    return http::WriteError(w, models::Error::MethodNotAllowed("Method Not Allowed"));

  if (action == "end") {
    const std::string id = f["id"];
    bool found = false;
    models::AuditLog audit(ActorOf(caller->user, r));
    const auto change = [&](models::DataStore& d) -> models::Status {
      // Reset on entry, so that the answer reflects the latest run should the update call this
      // function more than once.
      found = false;
      // Searched in the data being changed, not in the earlier snapshot, and only among the
      // target's live sessions: another user's session id is answered as not found.
      for (const auth::SessionView& v : authn_.LiveSessionsOf(d, target, now)) {
        if (v.id != id) continue;
        auth::RecordSession(&audit, "session.end", v.key, v.session, nullptr);
        d.Sessions.mut().erase(v.key);
        found = true;
        // The views were taken before the erase, so the loop stops here and does not use them
        // further.
        break;
      }
      return models::Ok();
    };
    models::Status s = store_.Update(change, &audit);
    if (!s) return http::WriteError(w, s.error());
    if (!found) return http::WriteError(w, models::Error::NotFound(std::string(kSessionNotFound)));
    LogSignInEvent("ended a session of user " + target, caller->user.Login, ClientOf(r));
    return WriteOk(w);
  }
  if (action == "end_all") {
    models::AuditLog audit(ActorOf(caller->user, r));
    const auto change = [&](models::DataStore& d) -> models::Status {
      // Unlike "end", this succeeds even when the user had no session to end.
      authn_.EndAllOf(d, target, now, &audit);
      return models::Ok();
    };
    models::Status s = store_.Update(change, &audit);
    if (!s) return http::WriteError(w, s.error());
    LogSignInEvent("ended every session of user " + target, caller->user.Login, ClientOf(r));
    return WriteOk(w);
  }
  http::WriteError(w, models::Error::InvalidArgument("Unknown action"));
}

}  // namespace meritbook::httpapi
