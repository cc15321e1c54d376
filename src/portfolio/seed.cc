/*
 * Builds the starting dataset in memory from literals. Users are made one by one through a helper
 * and gathered in a map keyed by their id, while the other tables are assigned whole. The tables
 * refer to each other by plain numbers and id strings that nothing here checks, so an edit to one
 * has to be carried through to the rest.
 */
#include "portfolio/seed.h"

#include <utility>
#include <vector>

namespace meritbook::portfolio {

namespace {

// Student builds one demo student; all three share the category and flag values.
models::User Student(std::string id, std::string fio, std::string lvl, std::string form,
                     std::string faculty, std::string curs, std::string gt, std::string gt_name,
                     int64_t points, std::string is_public) {
  // Tutor and Admin at "0" keep these users from passing IsStaff, and IsPublished at "1" lets
  // MaySeePortfolio admit any viewer to them. Designated initialisers must follow the order in
  // which the fields are declared.
  return models::User{.VyID = std::move(id),
                      .VyFio = std::move(fio),
                      .Code = "0",
                      .Tutor = "0",
                      .Admin = "0",
                      .Faculty = "0",
                      .VyLvl = std::move(lvl),
                      .VyForm = std::move(form),
                      .VyFaculty = std::move(faculty),
                      .VyCurs = std::move(curs),
                      .VyGt = std::move(gt),
                      .VyGtName = std::move(gt_name),
                      .Points = points,
                      .IsPublished = "1",
                      .IsPublic = std::move(is_public),
                      .Img = ""};
}

}  // namespace

models::DataStore SeedData() {
  models::DataStore d;
  // Each counter is one past the highest id used below: types end at 8, documents at 3, FAQ
  // entries at 5. Adding a row means raising its counter too, or a later id could repeat one.
  d.NextTypeID = 9;
  d.NextDocID = 4;
  d.NextFaqID = 6;

  d.UserDocTypes = std::vector<models::DocType>{
      {1, 1, 1, "Грамота за успехи в учёбе", 10, 0}, {2, 1, 2, "Участие в олимпиаде", 15, 0},
      {3, 2, 1, "Публикация в сборнике", 20, 0},     {4, 3, 1, "Волонтёрский проект", 12, 0},
      {5, 4, 1, "Участие в конкурсе", 8, 0},         {6, 5, 1, "Спортивное соревнование", 10, 0},
      {7, 6, 1, "Производственная практика", 15, 0}, {8, 7, 1, "Дополнительный курс", 5, 0},
  };

  models::UserMap users;
  // Elements of an initialiser list are const, so the loop takes a copy, which can then be moved
  // into the map.
  for (models::User u : {
           Student("900001", kDemoStudentFio, "1", "1", "8", "3", "101", "09.03.01 ИВТ — ПО СВТ",
                   35, "1"),
           Student("900002", "Петрова Мария Сергеевна", "1", "1", "3", "2", "102",
                   "44.03.01 Педагогическое образование", 28, "0"),
           Student("900003", "Сидоров Алексей Николаевич", "2", "2", "8", "1", "103",
                   "09.04.01 Информатика (магистратура)", 45, "1"),
       }) {
    // The key is copied out first because the next line moves the whole record, its VyID included.
    std::string id = u.VyID;
    users.InsertOrAssign(std::move(id), std::move(u));
  }
  d.Users = std::move(users);

  // The owner ids must be among the users above, and the number after each date (1, 2, 4) is the
  // id of a row in UserDocTypes.
  d.UserDocs = std::vector<models::UserDoc>{
      {1, "900001", "Грамота деканата", "За отличную успеваемость", "2024-03-15", 1,
       "demo-cert-1.pdf", 0},
      {2, "900001", "Олимпиада по программированию", "Призовое место", "2024-11-20", 2,
       "demo-cert-2.pdf", 0},
      {3, "900002", "Волонтёрство", "Социальный проект", "2025-01-10", 4, "demo-cert-3.pdf", 0},
  };

  d.Faqs = std::vector<models::Faq>{
      {1, 1, "Как добавить достижение?",
       "Откройте вкладку категории, нажмите «Добавить» и прикрепите подтверждающий документ "
       "(PDF или изображение).",
       0},
      {2, 2, "Как опубликовать портфолио?",
       "В настройках включите «Портфолио опубликовано». При необходимости откройте доступ «Для "
       "всех».",
       0},
      {3, 3, "Демо-вход в систему",
       "Для демо-входа есть три учётные записи: «student» — личное портфолио студента, «tutor» "
       "— отчёты, «admin» — администрирование.",
       0},
      {4, 4, "Техническая поддержка",
       "Правообладатель системы — ООО «Меритбук», техническую поддержку оказывает его служба "
       "поддержки (support@meritbook.example) на сайте https://support.meritbook.example.",
       0},
      {5, 5, "Режимы доступности",
       "В шапке сайта: «Доступность» — версия для слабовидящих и визуальные уведомления при "
       "нарушениях слуха.",
       0},
  };

  // Assigned although empty, so that both count as present.
  d.Ext = std::vector<models::ExtRow>{};
  d.Sessions = models::SessionMap{};
  return d;
}

}  // namespace meritbook::portfolio
