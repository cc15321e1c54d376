#include "auth/demo_accounts.h"

#include "portfolio/seed.h"

namespace meritbook::auth {

namespace {

struct Entry {
  std::string_view login;
  std::string_view vy_id;
  std::string_view code;
  std::string_view tutor;
  std::string_view admin;
  std::string_view fio;
  // Study attributes, in the order of models::User's VyLvl to VyGtName (records.h).
  std::string_view lvl, form, faculty, curs, gt, gt_name;
};

// The student is demo user "900001", so the account carries that user's name and study
// attributes; staff accounts have none.
constexpr Entry kAccounts[] = {
    {"student", "900001", "0", "0", "0", portfolio::kDemoStudentFio, "1", "1", "8", "3", "101",
     "09.03.01 ИВТ — ПО СВТ"},
    {"tutor", "800001", "4", "3", "0", "Петрова Мария Сергеевна", "", "", "", "", "", ""},
    {"admin", "700001", "4", "3", "1", "Администратор системы", "", "", "", "", "", ""},
};

}  // namespace

std::optional<DemoAccount> FindDemoAccount(std::string_view login, std::string_view demo_password) {
  for (const Entry& e : kAccounts) {
    if (e.login != login) continue;
    DemoAccount a;
    a.password = std::string(demo_password);
    models::User& u = a.user;
    u.VyID = e.vy_id;
    u.VyFio = e.fio;
    u.Code = e.code;
    u.Tutor = e.tutor;
    u.Admin = e.admin;
    u.Faculty = "0";
    u.VyLvl = e.lvl;
    u.VyForm = e.form;
    u.VyFaculty = e.faculty;
    u.VyCurs = e.curs;
    u.VyGt = e.gt;
    u.VyGtName = e.gt_name;
    return a;
  }
  return std::nullopt;
}

}  // namespace meritbook::auth
