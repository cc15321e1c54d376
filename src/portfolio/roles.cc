/*
 * Answers each rights question by finding one user record in the dataset and comparing its text
 * flags, with a missing record granting nothing.
 */
#include "portfolio/roles.h"

#include <string>

namespace meritbook::portfolio {

namespace {

// The result points into the map held by `d`, so it must not be used after that dataset changes or
// goes away.
const models::User* FindUser(const models::DataStore& d, std::string_view vy_id) {
  const models::UserMap& users = d.Users.get();
  auto it = users.find(std::string(vy_id));
  return it == users.end() ? nullptr : &it->second;
}

}  // namespace

bool IsStaff(const models::DataStore& d, std::string_view vy_id) {
  const models::User* u = FindUser(d, vy_id);
  if (u == nullptr) return false;
  return u->Admin == "1" || (!u->Tutor.empty() && u->Tutor != "0");
}

bool IsAdmin(const models::DataStore& d, std::string_view vy_id) {
  const models::User* u = FindUser(d, vy_id);
  return u != nullptr && u->Admin == "1";
}

bool MaySeePortfolio(const models::DataStore& d, std::string_view viewer, std::string_view owner) {
  // Equal ids pass before any lookup, so this case needs no stored record.
  if (viewer == owner || IsStaff(d, viewer)) return true;
  const models::User* u = FindUser(d, owner);
  return u != nullptr && u->IsPublished == "1";
}

bool IsPublicStudent(const models::DataStore& d, std::string_view vy_id) {
  const models::User* u = FindUser(d, vy_id);
  return u != nullptr && u->IsPublic == "1";
}

}  // namespace meritbook::portfolio
