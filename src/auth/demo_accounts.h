// demo_accounts.h: the three built-in accounts ("student", "tutor", "admin") that can sign
// in. They share one password, the configured demo_password.
//
//   std::optional<auth::DemoAccount> a = auth::FindDemoAccount("tutor", cfg.demo_password);
//
// Thread-safety: pure functions over a constant table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"

namespace meritbook::auth {

// DemoAccount: a built-in account; `user` is the record its login writes into the dataset.
struct DemoAccount {
  std::string password;
  models::User user;
};

// FindDemoAccount gives the account whose login name is exactly `login` (case-sensitive),
// with `password` set to `demo_password`; nullopt for any other name. An empty
// `demo_password` is returned as it is: the caller must refuse the login then.
std::optional<DemoAccount> FindDemoAccount(std::string_view login, std::string_view demo_password);

}  // namespace meritbook::auth
