/*
 * Hashes and checks local passwords with libsodium under a limit on how many run at once, and
 * turns a stored account into the user record and sessions the data store holds. Hash and Verify
 * both take a Ticket from Acquire; its destructor calls Release, which wakes one waiter. The
 * running, waiting and peak counts are shared by the request threads and change only under mu_.
 * The Check functions judge new names, ids and passwords without touching state, while
 * ApplyAccount edits the store it is given.
 */
#include "auth/local_accounts.h"

#include <sodium.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "auth/demo_accounts.h"
#include "auth/sessions.h"
#include "base/text.h"

namespace meritbook::auth {

namespace {

// libsodium must be set up once before use; sodium_init is safe to call again.
bool SodiumReady() {
  // The static is initialised once even when several threads arrive together. sodium_init gives 0
  // the first time, 1 when already set up and -1 on failure; a failure is remembered until the
  // process ends.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

// CountChars counts UTF-8 sequences; a stray byte counts as one character.
size_t CountChars(std::string_view s) {
  size_t chars = 0;
  for (size_t at = 0; at < s.size(); ++chars) {
    const size_t len = base::Utf8SequenceLength(s, at);
    // A length of 0 must still advance one byte, or the loop would never end.
    at += len == 0 ? 1 : len;
  }
  return chars;
}

}  // namespace

// slots_ is declared before queue_, so the default queue is computed from the resolved count: 8
// cores give 8 slots and 32 waiters. hardware_concurrency may give 0, hence the floor of 1. An
// explicit queue of 0 means nobody waits.
PasswordHasher::PasswordHasher(size_t slots, std::optional<size_t> queue)
    : slots_(slots > 0 ? slots : std::max(1u, std::thread::hardware_concurrency())),
      queue_(queue.value_or(4 * slots_)) {}

std::optional<PasswordHasher::Ticket> PasswordHasher::Acquire() {
  std::unique_lock g(mu_);
  if (running_ >= slots_) {
    // With 2 slots and a queue of 8, ten callers are running or waiting and the eleventh is turned
    // away here.
    if (waiting_ >= queue_) return std::nullopt;
    ++waiting_;
    // The wait lets go of mu_ so that Release can take it. The condition is tested again after
    // waking, since a newcomer may have taken the freed slot first; waiters are not served in
    // order of arrival.
    freed_.wait(g, [&] { return running_ < slots_; });
    --waiting_;
  }
  ++running_;
  peak_ = std::max(peak_, running_);
  return Ticket(this);
}

void PasswordHasher::Release() {
  {
    std::lock_guard g(mu_);
    --running_;
  }
  // One slot was freed, so one waiter is enough. Notifying after the lock is dropped spares the
  // woken thread from blocking on mu_ at once.
  freed_.notify_one();
}

PasswordHasher::Ticket::~Ticket() {
  // A moved-from ticket holds null, so each slot is given back once.
  if (h_ != nullptr) h_->Release();
}

size_t PasswordHasher::PeakRunning() {
  std::lock_guard g(mu_);
  return peak_;
}

size_t PasswordHasher::Waiting() {
  std::lock_guard g(mu_);
  return waiting_;
}

models::Result<std::string> PasswordHasher::Hash(std::string_view password) {
  if (!SodiumReady()) return models::Fail(models::Error::Internal("libsodium cannot start"));
  // The ticket lives to the end of the function, so the slot covers the whole computation and is
  // returned on the failure path too.
  std::optional<Ticket> ticket = Acquire();
  if (!ticket) return models::Fail(models::Error::Busy(kHashingBusy));
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kHashPasses, kHashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return models::Fail(models::Error::Internal("password hashing: out of memory"));
  }
  return std::string(out);
}

models::Result<bool> PasswordHasher::Verify(std::string_view hash, std::string_view password) {
  if (!SodiumReady()) return models::Fail(models::Error::Internal("libsodium cannot start"));
  // libsodium reads a C string; a stored hash never holds a NUL, and one that does (or is
  // of another kind) matches nothing.
  if (!hash.starts_with(kArgon2idPrefix) || hash.size() >= crypto_pwhash_STRBYTES ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  // Taken only after the form check, so a hash that cannot match uses no slot.
  std::optional<Ticket> ticket = Acquire();
  if (!ticket) return models::Fail(models::Error::Busy(kHashingBusy));
  // A string_view need not end in NUL, so the C interface gets a terminated copy.
  const std::string h(hash);
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

bool IsRole(std::string_view role) {
  return role == "student" || role == "tutor" || role == "admin";
}

// A role without a built-in account leaves Code, Tutor, Admin and Faculty at their defaults.
models::User UserOfAccount(const models::Account& account) {
  models::User u;
  // The built-in account of the same name carries the role's category and flags.
  if (std::optional<DemoAccount> kind = FindDemoAccount(account.Role, "")) {
    u.Code = kind->user.Code;
    u.Tutor = kind->user.Tutor;
    u.Admin = kind->user.Admin;
    u.Faculty = kind->user.Faculty;
  }
  u.VyID = account.VyID;
  u.VyFio = account.Fio;
  return u;
}

models::Status CheckNewPassword(std::string_view login, std::string_view password) {
  // Characters are counted, not bytes: ten two-byte letters make 20 bytes but count as 10 and
  // pass.
  const size_t n = CountChars(password);
  if (n < kMinPasswordChars || n > kMaxPasswordChars) {
    return models::Fail(models::Error::InvalidArgument(
        "The password must have " + std::to_string(kMinPasswordChars) + " to " +
        std::to_string(kMaxPasswordChars) + " characters"));
  }
  if (password == login) {
    return models::Fail(models::Error::InvalidArgument("The password must not be the login name"));
  }
  return models::Ok();
}

models::Status CheckLoginName(std::string_view login) {
  if (login.empty() || login.size() > 64) {
    return models::Fail(models::Error::InvalidArgument("a login name has 1 to 64 bytes"));
  }
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative and fall
  // under 0x20, refusing every non-ASCII name.
  for (unsigned char c : login) {
    if (c <= 0x20 || c == 0x7F) {
      return models::Fail(models::Error::InvalidArgument(
          "a login name holds no white space or control characters"));
    }
  }
  // ASCII space was refused above, so this catches the wider Unicode spaces at either end.
  if (base::TrimUnicodeSpace(login) != login) {
    return models::Fail(models::Error::InvalidArgument("a login name holds no white space"));
  }
  return models::Ok();
}

models::Status CheckUserId(std::string_view vy_id) {
  if (vy_id.empty() || vy_id.size() > 20 ||
      vy_id.find_first_not_of("0123456789") != std::string_view::npos) {
    return models::Fail(models::Error::InvalidArgument("a user id is 1 to 20 decimal digits"));
  }
  return models::Ok();
}

bool ApplyAccount(models::DataStore& d, std::string_view login, const models::Account& account,
                  models::AuditLog* audit, std::string_view action) {
  bool changed = false;
  // An existing record is left as it is, even if the account's role or name now differs.
  if (!d.Users->contains(account.VyID)) {
    models::User u = UserOfAccount(account);
    u.Points = 0;
    u.IsPublished = models::FlagText(false);
    u.IsPublic = models::FlagText(false);
    // Recorded while u is still whole, because the next statement moves it into the map.
    if (audit != nullptr)
      audit->Record<models::User>(action, "user", u.VyID, u.VyID, nullptr, &u, {"points"});
    d.Users.mut()[u.VyID] = std::move(u);
    changed = true;
  }
  if (account.Disabled == 0) return changed;
  std::vector<std::string> ended;
  for (const auto& [key, s] : d.Sessions.get()) {
    // Both must match, so sessions the same user opened under another login name stay. Keys are
    // copied and erased later, as erasing inside this loop would invalidate its iterator.
    if (s.Login == login && s.VyID == account.VyID) ended.push_back(key);
  }
  if (ended.empty()) return changed;
  models::SessionMap& sessions = d.Sessions.mut();
  for (const std::string& key : ended) {
    // The event needs the session's contents, so it is recorded before the erase.
    RecordSession(audit, "session.end", key, &sessions.find(key)->second, nullptr);
    sessions.erase(key);
  }
  return true;
}

}  // namespace meritbook::auth
