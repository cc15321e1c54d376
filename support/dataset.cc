/*
 * Fills the collections of a DataStore from a generator with a fixed seed. Users come first,
 * because documents, and in the larger mix share codes and sessions, draw their owners from the
 * list of ids made there. All draws advance one generator, so adding, removing or moving a pick
 * changes the values drawn after it. The Next ids are set one past the highest id given out.
 */
#include "support/dataset.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace meritbook::test_support {

namespace {

// The bounds passed to pick repeat the lengths of these arrays as plain numbers (10, 10, 8, 4, 7,
// 6 and 3 in order). Shortening an array without its bound would read past its end.
const char* const kSurnames[] = {"Иванов", "Смирнов", "Кузнецов", "Попов",   "Васильев",
                                 "Петров", "Соколов", "Михайлов", "Новиков", "Фёдоров"};
const char* const kNames[] = {"Алексей", "Мария",  "Дмитрий", "Анна",    "Сергей",
                              "Ольга",   "Андрей", "Елена",   "Николай", "Татьяна"};
const char* const kPatronymics[] = {"Иванович", "Петровна", "Сергеевич", "Андреевна",
                                    "Олегович", "Игоревна", "Павлович",  "Юрьевна"};
const char* const kGroups[] = {"09.03.01 ИВТ — ПО СВТ", "44.03.01 Педагогическое образование",
                               "09.04.01 Информатика (магистратура)", "38.03.01 Экономика"};
const char* const kDocNames[] = {"Грамота деканата", "Олимпиада",         "Волонтёрство",
                                 "Статья",           "Турнир по футболу", "Курс «Анализ данных»",
                                 "Практика"};
// Two of the texts hold &, < or >, so some documents carry characters that an HTML writer has to
// escape.
const char* const kDescs[] = {"За отличную учёбу",   "Призовое место", "Социальный проект",
                              "Публикация & доклад", "Участие",        "Сертификат <онлайн>"};
const char* const kFaculties[] = {"1", "3", "8"};

}  // namespace

models::DataStore GenerateDataset(int users, int docs) {
  std::mt19937_64 rng(20250115);
  // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  models::DataStore d;

  auto& types = d.UserDocTypes.mut();
  for (int i = 1; i <= 60; ++i) {
    // All but the drawn value follow from i: type 13 gets 7 (1 + 13 % 7), then 2 (1 + 13 / 7), the
    // name "Практика №13" and the flag 1, as 13 is a multiple of 13.
    types.push_back({i, 1 + i % 7, 1 + i / 7,
                     std::string(kDocNames[i % 7]) + " №" + std::to_string(i),
                     static_cast<int64_t>(5 + pick(20)), i % 13 == 0 ? 1 : 0});
  }
  d.NextTypeID = 61;

  auto& um = d.Users.mut();
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(users));
  for (int i = 0; i < users; ++i) {
    models::User u;
    u.VyID = std::to_string(1000000 + i);
    u.VyFio =
        std::string(kSurnames[pick(10)]) + " " + kNames[pick(10)] + " " + kPatronymics[pick(8)];
    u.Code = "0";
    u.Tutor = "0";
    u.Admin = "0";
    u.Faculty = "0";
    u.VyLvl = std::to_string(1 + pick(3));
    u.VyForm = std::to_string(1 + pick(2));
    u.VyFaculty = kFaculties[pick(3)];
    u.VyCurs = std::to_string(1 + pick(4));
    u.VyGt = std::to_string(100 + pick(60));
    u.VyGtName = kGroups[pick(4)];
    u.Points = static_cast<int64_t>(pick(200));
    u.IsPublished = pick(4) == 0 ? "0" : "1";
    u.IsPublic = pick(2) == 0 ? "0" : "1";
    u.Img = pick(3) == 0 ? "" : "avatar_" + u.VyID + ".jpg";
    ids.push_back(u.VyID);
    // The key is copied out first: `u` is moved in the same call, where its VyID might already be
    // emptied when read.
    std::string id = u.VyID;
    um.InsertOrAssign(std::move(id), std::move(u));
  }

  auto& list = d.UserDocs.mut();
  for (int i = 1; i <= docs; ++i) {
    // Needs at least one user whenever `docs` is above 0, since the pick is over the ids.
    const std::string& owner = ids[pick(ids.size())];
    char date[48];
    // Days stop at 28, so the date exists in any month; draws of 3, 3 and 8 give "2023-04-09".
    std::snprintf(date, sizeof date, "20%02zu-%02zu-%02zu", 20 + pick(6), 1 + pick(12),
                  1 + pick(28));
    list.push_back({i, owner, kDocNames[pick(7)], kDescs[pick(6)], date,
                    static_cast<int64_t>(1 + pick(60)), owner + "_" + std::to_string(i) + ".pdf",
                    pick(20) == 0 ? 1 : 0});
  }
  d.NextDocID = docs + 1;

  auto& faqs = d.Faqs.mut();
  for (int i = 1; i <= 20; ++i) {
    faqs.push_back(
        {i, i, "Вопрос " + std::to_string(i), "Ответ на вопрос номер " + std::to_string(i), 0});
  }
  d.NextFaqID = 21;

  auto& ext = d.Ext.mut();
  // Integer division: 3 users give no share codes and, below, one session. Owners are drawn with
  // repetition, so a user may have several or none.
  for (int i = 0; i < users / 4; ++i) {
    const std::string& owner = ids[pick(ids.size())];
    char code[16];
    // The mask keeps 48 bits, which is what 12 hex digits hold; with the closing zero byte they
    // take 13 of the 16.
    std::snprintf(code, sizeof code, "%012llx",
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
    ext.push_back({owner, "selfportfolio", owner, code, "2025-01-15T10:20:30+03:00"});
  }

  auto& sessions = d.Sessions.mut();
  for (int i = 0; i < users / 2; ++i) {
    char token[40];
    // Two 64-bit draws, zero-padded, make a token of exactly 32 hex digits.
    std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    sessions[token] = {ids[pick(ids.size())], "student"};
  }
  return d;
}

models::DataStore GenerateRatingDataset(int users, int docs) {
  std::mt19937_64 rng(20240601);
  // Returns int, which the %d formats below need; n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  models::DataStore d;

  // 60 types over the seven groups, a few deleted, a few ids given twice.
  auto& types = d.UserDocTypes.mut();
  for (int i = 1; i <= 60; ++i) {
    types.push_back(models::DocType{i, 1 + i % 7, 1 + i / 7, "type " + std::to_string(i),
                                    5 + pick(20), i % 13 == 0 ? 1 : 0});
  }
  // These rows repeat ids 1 to 5 with other values (7, 9 and 3), so a reader that keeps the last
  // row of an id gets a different result from one that keeps the first.
  for (int i = 1; i <= 5; ++i) types.push_back(models::DocType{i, 7, 9, "dup", 3, 0});
  d.NextTypeID = 61;

  static const char* kRatingFaculties[] = {"1", "3", "8", "5"};
  auto& um = d.Users.mut();
  std::vector<std::string> ids;
  ids.reserve(users);
  for (int i = 0; i < users; ++i) {
    models::User u;
    // Up to 100000 users the ids have six digits and sort as text in numeric order; the next one,
    // 1000000, would sort before 900000.
    u.VyID = std::to_string(900000 + i);
    u.VyFio = "Студент " + u.VyID;
    u.Code = "0";
    u.Tutor = "0";
    u.Admin = "0";
    u.Faculty = "0";
    u.VyLvl = std::to_string(1 + pick(3));
    u.VyForm = std::to_string(1 + pick(2));
    u.VyFaculty = kRatingFaculties[pick(4)];
    u.VyCurs = std::to_string(1 + pick(4));
    u.VyGt = std::to_string(100 + pick(50));
    u.VyGtName = "09.03.01 ИВТ — группа " + u.VyGt;
    u.Points = pick(100);
    u.IsPublished = pick(10) == 0 ? "0" : "1";
    u.IsPublic = "1";
    ids.push_back(u.VyID);
    std::string id = u.VyID;
    um.InsertOrAssign(std::move(id), std::move(u));
  }

  auto& dl = d.UserDocs.mut();
  for (int i = 0; i < docs; ++i) {
    char date[48];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2020 + pick(6), 1 + pick(12), 1 + pick(28));
    // Four of the 64 possible types, 61 to 64, have no definition, so about one document in
    // sixteen refers to a missing type.
    dl.push_back(models::UserDoc{i + 1, ids[pick(users)], "Достижение", "Описание", date,
                                 1 + pick(64), "file.pdf", pick(20) == 0 ? 1 : 0});
  }
  d.NextDocID = docs + 1;
  return d;
}

}  // namespace meritbook::test_support
