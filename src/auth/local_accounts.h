// local_accounts.h: local accounts, those whose passwords this system keeps: the hashing of
// their passwords, the rules a new password follows, and the user record an account signs
// in as. The accounts themselves are kept by storage::AccountStore.
//
//   auth::PasswordHasher hasher;  // one per process
//   models::Result<std::string> hash = hasher.Hash(password);  // "$argon2id$..."
//   models::Result<bool> ok = hasher.Verify(account.Hash, given);
//
// Passwords are kept only as Argon2id hash strings (libsodium's crypto_pwhash_str), each of
// which costs kHashMemory bytes and a few tens of milliseconds to make or check. So that a
// flood of logins neither exhausts memory nor takes every worker, a PasswordHasher runs at
// most `slots` hashes at once and lets at most `queue` more wait; beyond them it refuses
// at once (kBusy, 503).
//
// Thread-safety: a PasswordHasher is shared by every request thread; the functions are pure.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "models/audit.h"
#include "models/error.h"
#include "models/records.h"

namespace meritbook::auth {

// kHashMemory and kHashPasses: the cost of one hash (19 MiB, 2 passes).
inline constexpr size_t kHashMemory = size_t{19} << 20;
inline constexpr unsigned long long kHashPasses = 2;

// kMinPasswordChars and kMaxPasswordChars bound a new password (in characters).
inline constexpr size_t kMinPasswordChars = 10;
inline constexpr size_t kMaxPasswordChars = 128;

// kHashingBusy: the error text of a login refused because too many wait for hashing.
inline constexpr char kHashingBusy[] = "Too many sign-ins at once; try again shortly";

class PasswordHasher {
 public:
  // PasswordHasher runs `slots` hashes at once (0: as many as the machine has cores) and
  // lets `queue` more wait (default: four for each slot).
  explicit PasswordHasher(size_t slots = 0, std::optional<size_t> queue = std::nullopt);

  // Hash gives the Argon2id hash string of `password`. Errors: too many waiting
  // (kBusy, kHashingBusy), out of memory (kInternal).
  models::Result<std::string> Hash(std::string_view password);

  // Verify tells whether `password` is the one `hash` was made from, in time that does not
  // depend on where they differ. A hash not of the Argon2id form matches nothing. Errors:
  // as Hash.
  models::Result<bool> Verify(std::string_view hash, std::string_view password);

  // Ticket holds one slot while it lives.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class PasswordHasher;
    explicit Ticket(PasswordHasher* h) : h_(h) {}
    PasswordHasher* h_;
  };
  // Acquire waits for a slot, or gives none at once when the queue is full. Hash and
  // Verify take their slot this way; a test holds slots with it.
  std::optional<Ticket> Acquire();

  size_t slots() const { return slots_; }
  size_t queue() const { return queue_; }
  // PeakRunning: the most hashes that ran at once since the hasher was made; Waiting: how
  // many wait for a slot now.
  size_t PeakRunning();
  size_t Waiting();

 private:
  void Release();

  const size_t slots_;
  const size_t queue_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t running_ = 0;  // guarded by mu_
  size_t waiting_ = 0;  // guarded by mu_
  size_t peak_ = 0;     // guarded by mu_
};

// IsRole tells whether `role` is one an account may have: "student", "tutor" or "admin".
bool IsRole(std::string_view role);

// UserOfAccount gives the user record `account` signs in as: its id and name, and Code,
// Tutor, Admin and Faculty as the built-in account of its role carries them; the study
// attributes are left empty. The points, flags and avatar are the caller's to keep.
models::User UserOfAccount(const models::Account& account);

// CheckNewPassword says why `password` may not become `login`'s password (kInvalidArgument):
// fewer than kMinPasswordChars or more than kMaxPasswordChars characters, or the login name
// itself.
models::Status CheckNewPassword(std::string_view login, std::string_view password);

// CheckLoginName says why `login` may not name an account (kInvalidArgument): empty, longer
// than 64 bytes, or holding white space or control characters.
models::Status CheckLoginName(std::string_view login);

// CheckUserId says why `vy_id` may not be a user id (kInvalidArgument): anything but 1 to
// 20 decimal digits.
models::Status CheckUserId(std::string_view vy_id);

// ApplyAccount brings `d` in line with `login`'s account `account`: creates its user record
// when there is none (as UserOfAccount, with no points, unpublished) and, when the account
// is disabled, removes the sessions it signed in. Gives whether it changed `d`. With
// `audit`, the user record made is an event `action` and each session removed an event
// "session.end". For an update function.
bool ApplyAccount(models::DataStore& d, std::string_view login, const models::Account& account,
                  models::AuditLog* audit = nullptr, std::string_view action = "account.apply");

}  // namespace meritbook::auth
