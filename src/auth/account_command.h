// account_command.h: the operator's command line for local accounts ("meritbook -config FILE
// -account ..."), on whichever store the configuration names. It works beside running
// servers: on PostgreSQL it writes the table of accounts and, in the dataset, the user
// record of a new account and the end of a disabled account's sessions, as any instance
// does; on the file store it writes accounts.json alone (under its lock), and the server
// that owns data.json applies the change at its next login or authenticated request, or
// when it next starts (httpapi::API::SyncAccounts).
//
//   auth::AccountCommand cmd{.action = "add", .login = "ivanov", .user_id = "123456"};
//   models::Status s = auth::RunAccountCommand(cfg, cmd, stdin, stdout);
#pragma once

#include <cstdio>
#include <string>

#include "config/config.h"
#include "models/error.h"

namespace meritbook::auth {

struct AccountCommand {
  std::string action;            // "add", "password", "disable", "enable" or "list"
  std::string login;             // all but "list"
  std::string user_id;           // "add"
  std::string role = "student";  // "add": "student", "tutor" or "admin"
  std::string fio;               // "add": the full name
};

// RunAccountCommand runs `cmd`. "add" and "password" read the new password from `in`: one
// line, or, when `in` is a terminal, asked twice without echo (the prompts go to stderr).
// "list" writes one line per account to `out`: login, user id, role, "disabled" or
// "enabled", last sign-in ("-" for never), separated by tabs, after a heading line; never a
// hash. Errors: a bad argument, a password the rules refuse, a login name that exists
// ("add") or does not (the others), a failure of the store.
models::Status RunAccountCommand(const config::Config& cfg, const AccountCommand& cmd,
                                 std::FILE* in, std::FILE* out);

}  // namespace meritbook::auth
