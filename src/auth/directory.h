// directory.h: sign-in against an LDAP directory (OpenLDAP's client library). A sign-in
// looks the login name's entry up as the configured service account, then binds as that
// entry with the password given; the entry's attributes and group memberships make the
// user record.
//
//   auth::Directory dir(cfg.auth.ldap);
//   models::Result<auth::DirectorySignIn> s = dir.SignIn("ivanov", password);
//   if (!s) { /* 503: the directory cannot be reached */ }
//   else if (s->verdict == auth::DirectorySignIn::Verdict::kSignedIn) { /* s->user */ }
//
// The library's calls block: SignIn runs on the caller's thread, and at most
// kDirectoryCallsAtOnce sign-ins talk to the directory at once, with at most
// kDirectoryWaitersAtOnce more queued for them. A sign-in beyond those, or beyond the calls
// while the directory is known to be out of reach, is answered at once, so a dead directory
// holds only that many of the threads other requests need. Connections are kept between sign-ins:
// one kind bound as the service account for searches, another only for the users' binds.
//
// Thread-safety: SignIn may run on many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "models/error.h"
#include "models/records.h"

namespace meritbook::auth {

// kDirectoryCallsAtOnce: sign-ins talking to the directory at once, per process;
// kDirectoryWaitersAtOnce: sign-ins that may queue for one of those calls.
inline constexpr std::ptrdiff_t kDirectoryCallsAtOnce = 8;
inline constexpr std::ptrdiff_t kDirectoryWaitersAtOnce = 2 * kDirectoryCallsAtOnce;

// EscapeFilterValue escapes a text for use as a value in an LDAP search filter, as RFC 4515
// requires: "*", "(", ")", "\" and NUL become "\2a", "\28", "\29", "\5c" and "\00"; every
// other byte stays as it is.
std::string EscapeFilterValue(std::string_view value);

// DirectorySignIn is the outcome of a sign-in the directory answered.
struct DirectorySignIn {
  enum class Verdict {
    kSignedIn,  // the password is the entry's: `user` holds the record made from the entry
    kRefused,   // a wrong or empty password, several entries, an entry without a usable id
    kNoEntry,   // no entry has that login name
  };
  Verdict verdict = Verdict::kNoEntry;
  // kSignedIn: VyID, Code, Tutor, Admin and the mapped attributes; Faculty is "0".
  models::User user;
  // The user record's keys the directory sets: "code", "tutor", "admin" and the mapped ones.
  // The others keep what the stored record holds.
  std::vector<std::string_view> set_keys;
};

// Directory signs users in against the configured directory. Every connection is closed
// when it is destroyed.
class Directory {
 public:
  // `settings` is copied; settings.url must not be empty.
  explicit Directory(const config::LdapSettings& settings);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // SignIn judges `login` (trimmed) and `password`. An empty password is refused, and an
  // empty login name has no entry, without asking the directory. Errors: kUnavailable
  // "Sign-in service unavailable" when the directory cannot be reached, does not answer
  // within the timeout, refuses the service account or fails otherwise, or when too many
  // sign-ins wait for it already. The first failure after a working exchange is logged with
  // its reason; the next working exchange is logged as the end of the outage.
  models::Result<DirectorySignIn> SignIn(std::string_view login, std::string_view password);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace meritbook::auth
