// sessions.h: sign-in sessions. A login hands out a random token and the store keeps only
// its SHA-256 digest, so a copy of the data file or the database signs nobody in; a session
// ends when unused for `idle` or `lifetime` after its login, or when its user signs out.
// Tokens of the older signed form (token.h) are verified by their signature, and refused
// once their user has signed one of them out.
//
//   auth::Authenticator authn(signer, store, {.idle_seconds = 8 * 3600});
//   models::Result<auth::NewSession> s = authn.Begin("900001", "student", client, agent);
//   ... store s->key -> s->session inside the login's update, hand out s->token ...
//   models::Result<std::optional<auth::Caller>> c = authn.Resolve(token);
//
// Keys of DataStore::Sessions are of three kinds: "sha256:" + 64 hex digits, the digest of a
// token handed out by a login; "signed-out:" + a user id, recording that the user's signed
// tokens are refused; and any other text, the whole token of a session of the older form,
// which keeps working as it always has (no times, no expiry). A token is only ever matched
// against keys of the last kind as they are, so the stored keys themselves open nothing.
//
// Thread-safety: an Authenticator is shared by every request thread; SetClock is for tests,
// before the first request.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token.h"
#include "models/audit.h"
#include "models/error.h"
#include "models/records.h"
#include "storage/store.h"

namespace meritbook::auth {

// SessionPolicy: when sessions end and whether signed tokens count. 0 turns a limit off.
struct SessionPolicy {
  int64_t idle_seconds = 8 * 3600;
  int64_t lifetime_seconds = 30 * 24 * 3600;
  bool accept_signed = true;
};

// Caller: the user a token stands for, and the key of its stored session (empty for a
// signed token).
struct Caller {
  models::AuthUser user;
  std::string session_key;
};

// NewSession: what a login stores (`session` under `key`) and hands out (`token`).
struct NewSession {
  std::string token;
  std::string key;
  models::Session session;
};

// SessionView: one live session of a user, as its owner sees it in a list.
struct SessionView {
  std::string id;  // SessionIdOf(key)
  std::string key;
  const models::Session* session = nullptr;  // into the snapshot the list was made from
};

// kMaxAgentChars: how much of a client's User-Agent a session keeps (characters).
inline constexpr size_t kMaxAgentChars = 200;

// NewSessionToken gives 32 random bytes from the operating system as unpadded URL-safe
// Base64 (43 characters, never of the signed shape). Errors: the system has no randomness
// to give (kInternal).
models::Result<std::string> NewSessionToken();

// SessionKeyOf gives the key the session of a handed-out token is stored under:
// "sha256:" and the lower-case hex SHA-256 of the token.
std::string SessionKeyOf(std::string_view token);

// SessionIdOf gives the id a session is shown under: 32 hex digits derived from its key,
// neither the key nor the token.
std::string SessionIdOf(std::string_view key);

// SignedOutKey gives the key that records that `vy_id`'s signed tokens are refused.
std::string SignedOutKey(std::string_view vy_id);

// IsSessionKey tells whether `key` names a session (of either form), not a record of
// signed-out tokens.
bool IsSessionKey(std::string_view key);

// ServerActor: who makes the changes the server decides alone (removing ended sessions,
// applying local accounts changed elsewhere) in the audit trail.
models::Actor ServerActor();

// RecordSession keeps in `audit` (when not null) the event `action` of the session stored
// under `key`, as `before` and `after` (null: absent) show it: the object is the session's
// public id (SessionIdOf), owned by its user; its recorded use is left out. Records of
// signed-out tokens are kept as kind "signed_tokens" with the user's id.
void RecordSession(models::AuditLog* audit, std::string_view action, std::string_view key,
                   const models::Session* before, const models::Session* after);

// Authenticator recognises callers by their tokens and keeps their sessions.
class Authenticator {
 public:
  // The signer and the store must outlive the Authenticator.
  Authenticator(const TokenSigner& signer, storage::Store& store, SessionPolicy policy);

  // SetClock replaces the clock (Unix seconds), for tests.
  void SetClock(std::function<std::time_t()> now) { now_ = std::move(now); }
  std::time_t Now() const { return now_(); }
  const SessionPolicy& policy() const { return policy_; }

  // Begin makes a new session of `vy_id` signed in as `login`, from `client` with the user
  // agent `agent` (cut to kMaxAgentChars). Nothing is stored: the caller stores it in its own
  // update. Errors: no randomness (kInternal).
  models::Result<NewSession> Begin(std::string_view vy_id, std::string_view login,
                                   std::string_view client, std::string_view agent) const;

  // Resolve gives the caller `token` stands for, or none: an empty or unknown token, a
  // signed token with a wrong signature, refused by the policy or signed out, an ended
  // session. Records the session's use (at most one stored write per session per tenth of
  // the idle limit) and, from time to time, removes ended sessions from the store. Errors:
  // the sessions cannot be read (the store's error), a failure of the server.
  models::Result<std::optional<Caller>> Resolve(std::string_view token);

  // Ended tells whether a stored session has ended at `now`. Sessions of the older form
  // (no Created) never end by time; one whose times cannot be read has ended.
  bool Ended(const models::Session& s, std::time_t now) const;

  // LiveSessionsOf lists the live sessions of `vy_id` in `d`, newest first.
  std::vector<SessionView> LiveSessionsOf(const models::DataStore& d, std::string_view vy_id,
                                          std::time_t now) const;

  // EndAllOf removes every session of `vy_id` from `d` and records that its signed tokens
  // are refused; gives how many sessions it removed. Each change is an event `action` in
  // `audit` when given. For an update function.
  size_t EndAllOf(models::DataStore& d, std::string_view vy_id, std::time_t now,
                  models::AuditLog* audit = nullptr, std::string_view action = "session.end") const;

  // RefuseSignedTokens records in `d` that the signed tokens of `vy_id` are refused from
  // `now` on (an event `action` in `audit` when given and the record is new). For an update
  // function.
  static void RefuseSignedTokens(models::DataStore& d, std::string_view vy_id, std::time_t now,
                                 models::AuditLog* audit = nullptr,
                                 std::string_view action = "session.end");

  // RemoveEnded removes the ended sessions from `d`; gives how many. Each is an event
  // "session.expire" in `audit` when given. For an update function.
  size_t RemoveEnded(models::DataStore& d, std::time_t now,
                     models::AuditLog* audit = nullptr) const;

  // RemoveEndedNow runs RemoveEnded in an update of the store (start-up does this); the
  // events name the server (ServerActor) as their actor.
  models::Status RemoveEndedNow();

 private:
  // UseStep: how long a session's recorded use may lag behind its real use.
  int64_t UseStep() const;
  void RecordUse(const std::string& key, std::time_t now, std::time_t last);
  void RemoveEndedIfDue(std::time_t now);

  const TokenSigner& signer_;
  storage::Store& store_;
  const SessionPolicy policy_;
  std::function<std::time_t()> now_;
  // When ended sessions are next removed (Unix seconds); 0 makes the first request do it.
  std::atomic<int64_t> next_removal_{0};
};

}  // namespace meritbook::auth
