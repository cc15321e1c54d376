#include "auth/sessions.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "auth/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"

namespace meritbook::auth {

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kSignedOutPrefix = "signed-out:";
constexpr size_t kTokenBytes = 32;
// Ended sessions are looked for at most this often, and at least this often when the idle
// limit is long or off.
constexpr int64_t kMinRemovalEvery = 60;
constexpr int64_t kMaxRemovalEvery = 3600;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failure (out of memory) gives an empty digest, which matches no stored key.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return base::LowerHex(md, len);
}

std::time_t SystemNow() { return std::time(nullptr); }

// LastUse: when a session was last recorded in use, its login when never since.
std::optional<std::time_t> LastUse(const models::Session& s) {
  return base::ParseRFC3339(s.LastUsed.empty() ? s.Created : s.LastUsed);
}

}  // namespace

models::Result<std::string> NewSessionToken() {
  unsigned char buf[kTokenBytes];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return models::Fail(models::ErrnoError("getrandom", "session token"));
    got += static_cast<size_t>(n);
  }
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string SessionKeyOf(std::string_view token) {
  return std::string(kDigestPrefix) + Sha256Hex(token);
}

std::string SessionIdOf(std::string_view key) {
  return Sha256Hex("session id|" + std::string(key)).substr(0, 32);
}

std::string SignedOutKey(std::string_view vy_id) {
  return std::string(kSignedOutPrefix) + std::string(vy_id);
}

bool IsSessionKey(std::string_view key) { return !key.starts_with(kSignedOutPrefix); }

models::Actor ServerActor() { return {.id = "-", .login = "meritbook", .client = ""}; }

void RecordSession(models::AuditLog* audit, std::string_view action, std::string_view key,
                   const models::Session* before, const models::Session* after) {
  if (audit == nullptr) return;
  const models::Session* s = after != nullptr ? after : before;
  if (s == nullptr) return;
  // The key is the token's digest (or, in the older form, the token): never shown.
  if (IsSessionKey(key)) {
    audit->Record(action, "session", SessionIdOf(key), s->VyID, before, after, {"last_used"});
  } else {
    audit->Record(action, "signed_tokens", s->VyID, s->VyID, before, after);
  }
}

Authenticator::Authenticator(const TokenSigner& signer, storage::Store& store, SessionPolicy policy)
    : signer_(signer), store_(store), policy_(policy), now_(SystemNow) {}

models::Result<NewSession> Authenticator::Begin(std::string_view vy_id, std::string_view login,
                                                std::string_view client,
                                                std::string_view agent) const {
  models::Result<std::string> token = NewSessionToken();
  if (!token) return models::Fail(token.error());
  NewSession out;
  out.key = SessionKeyOf(*token);
  out.token = std::move(*token);
  out.session.VyID = std::string(vy_id);
  out.session.Login = std::string(login);
  out.session.Created = base::LocalTimeRFC3339(Now());
  out.session.Client = base::CutToChars(client, kMaxAgentChars);
  out.session.Agent = base::CutToChars(agent, kMaxAgentChars);
  return out;
}

bool Authenticator::Ended(const models::Session& s, std::time_t now) const {
  if (s.Created.empty()) return false;  // the older form: ends only when removed
  const std::optional<std::time_t> created = base::ParseRFC3339(s.Created);
  const std::optional<std::time_t> last = LastUse(s);
  if (!created || !last) return true;
  if (policy_.lifetime_seconds > 0 && now - *created >= policy_.lifetime_seconds) return true;
  return policy_.idle_seconds > 0 && now - *last >= policy_.idle_seconds;
}

int64_t Authenticator::UseStep() const {
  if (policy_.idle_seconds <= 0) return kMaxRemovalEvery;
  return std::max<int64_t>(1, policy_.idle_seconds / 10);
}

models::Result<std::optional<Caller>> Authenticator::Resolve(std::string_view token) {
  const std::string_view t = base::TrimUnicodeSpace(token);
  if (t.empty()) return std::nullopt;
  const std::time_t now = Now();

  const SignedCheck check = CheckSignedToken(signer_, t);
  // A text of the signed shape is judged as a signed token alone, never by the sessions.
  if (check.signed_shape && (!check.user || !policy_.accept_signed)) return std::nullopt;

  models::Result<storage::Snapshot> snap = store_.Load();
  if (!snap) return models::Fail(snap.error());
  RemoveEndedIfDue(now);
  const models::SessionMap& sessions = (*snap)->Sessions.get();

  if (check.user) {
    // Signed tokens carry no issue time: once one of a user's is signed out, all are.
    if (sessions.contains(SignedOutKey(check.user->VyID))) return std::nullopt;
    return Caller{*check.user, {}};
  }

  std::string key = SessionKeyOf(t);
  auto it = sessions.find(key);
  if (it == sessions.end()) {
    // A session of the older form is stored under its whole token. Stored keys of the other
    // kinds are never taken for tokens, so a copy of the store opens nothing.
    if (t.starts_with(kDigestPrefix) || t.starts_with(kSignedOutPrefix)) return std::nullopt;
    it = sessions.find(t);
    if (it == sessions.end()) return std::nullopt;
    return Caller{{it->second.VyID, it->second.Login}, std::string(t)};
  }
  const models::Session& s = it->second;
  if (Ended(s, now)) return std::nullopt;
  if (const std::optional<std::time_t> last = LastUse(s); last && now - *last >= UseStep()) {
    RecordUse(key, now, *last);
  }
  return Caller{{s.VyID, s.Login}, std::move(key)};
}

void Authenticator::RecordUse(const std::string& key, std::time_t now, std::time_t last) {
  // Requests that arrive together all see the old time; the first update records the use
  // and the others find it done and write nothing.
  models::Status s = store_.Update([&](models::DataStore& d) -> models::Status {
    const models::SessionMap& sessions = d.Sessions.get();
    auto it = sessions.find(key);
    if (it == sessions.end()) return models::Ok();
    const std::optional<std::time_t> stored = LastUse(it->second);
    if (stored && *stored > last) return models::Ok();
    d.Sessions.mut()[key].LastUsed = base::LocalTimeRFC3339(now);
    return models::Ok();
  });
  // The request goes on: its session is live, only the record of its use is late.
  if (!s) base::Log("sessions: cannot record a session's use: " + s.error().message);
}

void Authenticator::RemoveEndedIfDue(std::time_t now) {
  int64_t due = next_removal_.load(std::memory_order_relaxed);
  if (now < due) return;
  const int64_t every = std::clamp<int64_t>(UseStep(), kMinRemovalEvery, kMaxRemovalEvery);
  if (!next_removal_.compare_exchange_strong(due, now + every)) return;  // another request does it
  if (models::Status s = RemoveEndedNow(); !s) {
    base::Log("sessions: cannot remove ended sessions: " + s.error().message);
  }
}

std::vector<SessionView> Authenticator::LiveSessionsOf(const models::DataStore& d,
                                                       std::string_view vy_id,
                                                       std::time_t now) const {
  std::vector<SessionView> out;
  for (const auto& [key, s] : d.Sessions.get()) {
    if (s.VyID != vy_id || !IsSessionKey(key) || Ended(s, now)) continue;
    out.push_back({SessionIdOf(key), key, &s});
  }
  // Newest first; sessions of the older form, which carry no time, last.
  std::stable_sort(out.begin(), out.end(), [](const SessionView& a, const SessionView& b) {
    const std::time_t ta = base::ParseRFC3339(a.session->Created).value_or(0);
    const std::time_t tb = base::ParseRFC3339(b.session->Created).value_or(0);
    return ta > tb;
  });
  return out;
}

size_t Authenticator::EndAllOf(models::DataStore& d, std::string_view vy_id, std::time_t now,
                               models::AuditLog* audit, std::string_view action) const {
  std::vector<std::string> keys;
  for (const auto& [key, s] : d.Sessions.get()) {
    if (s.VyID == vy_id && IsSessionKey(key)) keys.push_back(key);
  }
  models::SessionMap& sessions = d.Sessions.mut();
  for (const std::string& key : keys) {
    RecordSession(audit, action, key, &sessions.find(key)->second, nullptr);
    sessions.erase(key);
  }
  RefuseSignedTokens(d, vy_id, now, audit, action);
  return keys.size();
}

void Authenticator::RefuseSignedTokens(models::DataStore& d, std::string_view vy_id,
                                       std::time_t now, models::AuditLog* audit,
                                       std::string_view action) {
  const std::string marker = SignedOutKey(vy_id);
  if (d.Sessions->contains(marker)) return;
  const models::Session& made = d.Sessions.mut()[marker] = models::Session{
      .VyID = std::string(vy_id), .Login = "", .Created = base::LocalTimeRFC3339(now)};
  RecordSession(audit, action, marker, nullptr, &made);
}

size_t Authenticator::RemoveEnded(models::DataStore& d, std::time_t now,
                                  models::AuditLog* audit) const {
  std::vector<std::string> ended;
  for (const auto& [key, s] : d.Sessions.get()) {
    if (IsSessionKey(key) && Ended(s, now)) ended.push_back(key);
  }
  if (ended.empty()) return 0;
  models::SessionMap& sessions = d.Sessions.mut();
  for (const std::string& key : ended) {
    RecordSession(audit, "session.expire", key, &sessions.find(key)->second, nullptr);
    sessions.erase(key);
  }
  return ended.size();
}

models::Status Authenticator::RemoveEndedNow() {
  const std::time_t now = Now();
  models::AuditLog audit(ServerActor());
  const auto change = [&](models::DataStore& d) -> models::Status {
    RemoveEnded(d, now, &audit);
    return models::Ok();
  };
  return store_.Update(change, &audit);
}

}  // namespace meritbook::auth
