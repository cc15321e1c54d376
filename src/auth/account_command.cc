#include "auth/account_command.h"

#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>

#include "auth/local_accounts.h"
#include "base/time_format.h"
#include "storage/accounts.h"
#include "storage/postgres.h"
#include "storage/store.h"

namespace meritbook::auth {

namespace {

using models::Error;
using models::Fail;
using models::Ok;
using models::Result;
using models::Status;

// ReadLine reads one line of `in` without its line end. Errors: nothing to read.
Result<std::string> ReadLine(std::FILE* in) {
  std::string line;
  int c = 0;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (c == EOF && line.empty()) {
    return Fail(Error::InvalidArgument("no password on standard input"));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ReadHidden asks for a line on the terminal `in` with its echo off.
Result<std::string> ReadHidden(std::FILE* in, const char* prompt) {
  const int fd = ::fileno(in);
  termios old{};
  const bool quiet = ::tcgetattr(fd, &old) == 0;
  if (quiet) {
    termios t = old;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &t);
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  Result<std::string> line = ReadLine(in);
  if (quiet) ::tcsetattr(fd, TCSAFLUSH, &old);
  std::fputs("\n", stderr);
  return line;
}

// ReadNewPassword reads the password for `login` and checks it by the rules.
Result<std::string> ReadNewPassword(std::FILE* in, const std::string& login) {
  Result<std::string> pw = Fail(Error::InvalidArgument("no password"));
  if (::isatty(::fileno(in))) {
    pw = ReadHidden(in, "New password: ");
    if (!pw) return pw;
    Result<std::string> again = ReadHidden(in, "New password again: ");
    if (!again) return again;
    if (*again != *pw) return Fail(Error::InvalidArgument("the passwords differ"));
  } else {
    pw = ReadLine(in);
    if (!pw) return pw;
  }
  if (Status s = CheckNewPassword(login, *pw); !s) return Fail(s.error());
  return pw;
}

Error NoAccount(const std::string& login) {
  return Error::NotFound("no local account \"" + login + "\"");
}

// Places: where the command works.
struct Places {
  std::shared_ptr<storage::Database> db;  // null on the file store
  std::unique_ptr<storage::AccountStore> accounts;
};

Places Open(const config::Config& cfg) {
  Places p;
  if (cfg.storage.backend == "postgres") {
    p.db = storage::OpenPostgres({.url = cfg.storage.postgres.url});
    p.accounts = storage::OpenDatabaseAccounts(p.db);
  } else {
    p.accounts = storage::OpenFileAccounts(cfg.storage.data_dir);
  }
  return p;
}

storage::Store OpenStore(const config::Config& cfg, const Places& p) {
  if (p.db) return storage::Store(cfg.storage.data_dir, p.db);
  return storage::Store(cfg.storage.data_dir);
}

// CommandActor: the command line as the audit trail names it.
models::Actor CommandActor() { return {.id = "-", .login = "meritbook -account", .client = ""}; }

// Apply brings the dataset in line with the account on PostgreSQL, where the command line
// shares the database with the servers, and records the account's change `action` in the
// audit trail, with what it made in the dataset. A password never reaches an event: its
// change is recorded without fields. On the file store the data directory belongs to the
// running server, which applies the account and records that itself ("account.apply").
Status Apply(const config::Config& cfg, const Places& p, const std::string& login,
             const std::string& action) {
  if (!p.db) return Ok();
  Result<std::optional<models::Account>> a = p.accounts->Find(login);
  if (!a) return Fail(a.error());
  if (!*a) return Ok();
  storage::Store store = OpenStore(cfg, p);
  models::AuditLog audit(CommandActor());
  const auto change = [&](models::DataStore& d) -> Status {
    ApplyAccount(d, login, **a, &audit, action);
    return Ok();
  };
  if (Status s = store.Update(change, &audit); !s) return s;
  models::AuditLog account(CommandActor());
  account.Add(action, "account", login, (*a)->VyID);
  return store.Record(account);
}

Status List(const Places& p, std::FILE* out) {
  Result<models::AccountMap> all = p.accounts->All();
  if (!all) return Fail(all.error());
  std::string text = "login\tuser_id\trole\tstate\tlast_sign_in\n";
  for (const auto& [login, a] : *all) {
    text += login + "\t" + a.VyID + "\t" + a.Role + "\t" +
            (a.Disabled != 0 ? "disabled" : "enabled") + "\t" +
            (a.LastSignIn.empty() ? "-" : a.LastSignIn) + "\n";
  }
  std::fputs(text.c_str(), out);
  return Ok();
}

}  // namespace

Status RunAccountCommand(const config::Config& cfg, const AccountCommand& cmd, std::FILE* in,
                         std::FILE* out) {
  const std::string& login = cmd.login;
  const std::string& act = cmd.action;
  if (act != "add" && act != "password" && act != "disable" && act != "enable" && act != "list") {
    return Fail(Error::InvalidArgument("-account takes add, password, disable, enable or list"));
  }
  if (act != "list") {
    if (Status s = CheckLoginName(login); !s) return s;
  }
  if (act == "add") {
    if (Status s = CheckUserId(cmd.user_id); !s) return s;
    if (!IsRole(cmd.role)) {
      return Fail(Error::InvalidArgument("-role takes student, tutor or admin"));
    }
  }
  Places p = Open(cfg);
  if (act == "list") return List(p, out);

  PasswordHasher hasher(1);
  std::optional<std::string> hash;
  if (act == "add" || act == "password") {
    // Before anything is written: a password the rules refuse changes nothing.
    if (act == "password") {
      Result<std::optional<models::Account>> a = p.accounts->Find(login);
      if (!a) return Fail(a.error());
      if (!*a) return Fail(NoAccount(login));
    }
    Result<std::string> pw = ReadNewPassword(in, login);
    if (!pw) return Fail(pw.error());
    Result<std::string> h = hasher.Hash(*pw);
    if (!h) return Fail(h.error());
    hash = std::move(*h);
  }

  const std::string now = base::LocalTimeRFC3339(std::time(nullptr));
  bool changed = true;
  Status s = p.accounts->Change([&](models::AccountMap& all) -> Status {
    auto it = all.find(login);
    if (act == "add") {
      if (it != all.end()) {
        return Fail(Error::InvalidArgument("local account \"" + login + "\" exists"));
      }
      all[login] = models::Account{.VyID = cmd.user_id,
                                   .Role = cmd.role,
                                   .Fio = cmd.fio,
                                   .Hash = *hash,
                                   .Disabled = 0,
                                   .Created = now,
                                   .LastSignIn = ""};
      return Ok();
    }
    if (it == all.end()) return Fail(NoAccount(login));
    models::Account& a = all[login];
    changed = act == "password" || a.Disabled != (act == "disable" ? 1 : 0);
    if (act == "password") a.Hash = *hash;
    if (act == "disable") a.Disabled = 1;
    if (act == "enable") a.Disabled = 0;
    return Ok();
  });
  if (!s) return s;
  // Enabling an enabled account changes nothing and records nothing.
  if (!changed) return Ok();
  return Apply(cfg, p, login, "account." + act);
}

}  // namespace meritbook::auth
