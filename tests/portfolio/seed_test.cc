/*
 * Pins the demo dataset to a hand-written text and checks lookups in the reference dictionaries.
 * The expected text is a raw string, so its quotes, indentation and Cyrillic letters stand exactly
 * as the renderer must write them. One test renders the dataset and compares it with that text;
 * the next parses the same text and compares tables, so writer and reader are held to one form.
 * Two more check the demo student's name and that stores from separate calls share nothing. A
 * change to the demo tables needs the same change in the text here and in the figures the tests
 * take from it.
 */
#include "portfolio/seed.h"

#include <gtest/gtest.h>

#include "models/codec.h"
#include "portfolio/dictionaries.h"

namespace meritbook::portfolio {
namespace {

// The demo dataset as data.json, written out by hand from the demo tables.
const char kDemoFile[] = R"json({
  "next_type_id": 9,
  "next_doc_id": 4,
  "next_faq_id": 6,
  "user_doc_types": [
    {
      "id": 1,
      "group_num": 1,
      "criteria_num": 1,
      "name": "Грамота за успехи в учёбе",
      "value": 10,
      "isDeleted": 0
    },
    {
      "id": 2,
      "group_num": 1,
      "criteria_num": 2,
      "name": "Участие в олимпиаде",
      "value": 15,
      "isDeleted": 0
    },
    {
      "id": 3,
      "group_num": 2,
      "criteria_num": 1,
      "name": "Публикация в сборнике",
      "value": 20,
      "isDeleted": 0
    },
    {
      "id": 4,
      "group_num": 3,
      "criteria_num": 1,
      "name": "Волонтёрский проект",
      "value": 12,
      "isDeleted": 0
    },
    {
      "id": 5,
      "group_num": 4,
      "criteria_num": 1,
      "name": "Участие в конкурсе",
      "value": 8,
      "isDeleted": 0
    },
    {
      "id": 6,
      "group_num": 5,
      "criteria_num": 1,
      "name": "Спортивное соревнование",
      "value": 10,
      "isDeleted": 0
    },
    {
      "id": 7,
      "group_num": 6,
      "criteria_num": 1,
      "name": "Производственная практика",
      "value": 15,
      "isDeleted": 0
    },
    {
      "id": 8,
      "group_num": 7,
      "criteria_num": 1,
      "name": "Дополнительный курс",
      "value": 5,
      "isDeleted": 0
    }
  ],
  "users": {
    "900001": {
      "vy_id": "900001",
      "vy_fio": "Иванов Иван Иванович",
      "code": "0",
      "tutor": "0",
      "admin": "0",
      "faculty": "0",
      "vy_lvl": "1",
      "vy_form": "1",
      "vy_faculty": "8",
      "vy_curs": "3",
      "vy_gt": "101",
      "vy_gt_name": "09.03.01 ИВТ — ПО СВТ",
      "points": 35,
      "isPublished": "1",
      "isPublic": "1",
      "img": ""
    },
    "900002": {
      "vy_id": "900002",
      "vy_fio": "Петрова Мария Сергеевна",
      "code": "0",
      "tutor": "0",
      "admin": "0",
      "faculty": "0",
      "vy_lvl": "1",
      "vy_form": "1",
      "vy_faculty": "3",
      "vy_curs": "2",
      "vy_gt": "102",
      "vy_gt_name": "44.03.01 Педагогическое образование",
      "points": 28,
      "isPublished": "1",
      "isPublic": "0",
      "img": ""
    },
    "900003": {
      "vy_id": "900003",
      "vy_fio": "Сидоров Алексей Николаевич",
      "code": "0",
      "tutor": "0",
      "admin": "0",
      "faculty": "0",
      "vy_lvl": "2",
      "vy_form": "2",
      "vy_faculty": "8",
      "vy_curs": "1",
      "vy_gt": "103",
      "vy_gt_name": "09.04.01 Информатика (магистратура)",
      "points": 45,
      "isPublished": "1",
      "isPublic": "1",
      "img": ""
    }
  },
  "user_docs": [
    {
      "id": 1,
      "vy_id": "900001",
      "name": "Грамота деканата",
      "desc": "За отличную успеваемость",
      "date": "2024-03-15",
      "type": 1,
      "link_url": "demo-cert-1.pdf",
      "isDeleted": 0
    },
    {
      "id": 2,
      "vy_id": "900001",
      "name": "Олимпиада по программированию",
      "desc": "Призовое место",
      "date": "2024-11-20",
      "type": 2,
      "link_url": "demo-cert-2.pdf",
      "isDeleted": 0
    },
    {
      "id": 3,
      "vy_id": "900002",
      "name": "Волонтёрство",
      "desc": "Социальный проект",
      "date": "2025-01-10",
      "type": 4,
      "link_url": "demo-cert-3.pdf",
      "isDeleted": 0
    }
  ],
  "faqs": [
    {
      "id": 1,
      "order": 1,
      "name": "Как добавить достижение?",
      "value": "Откройте вкладку категории, нажмите «Добавить» и прикрепите подтверждающий документ (PDF или изображение).",
      "isDeleted": 0
    },
    {
      "id": 2,
      "order": 2,
      "name": "Как опубликовать портфолио?",
      "value": "В настройках включите «Портфолио опубликовано». При необходимости откройте доступ «Для всех».",
      "isDeleted": 0
    },
    {
      "id": 3,
      "order": 3,
      "name": "Демо-вход в систему",
      "value": "Для демо-входа есть три учётные записи: «student» — личное портфолио студента, «tutor» — отчёты, «admin» — администрирование.",
      "isDeleted": 0
    },
    {
      "id": 4,
      "order": 4,
      "name": "Техническая поддержка",
      "value": "Правообладатель системы — ООО «Меритбук», техническую поддержку оказывает его служба поддержки (support@meritbook.example) на сайте https://support.meritbook.example.",
      "isDeleted": 0
    },
    {
      "id": 5,
      "order": 5,
      "name": "Режимы доступности",
      "value": "В шапке сайта: «Доступность» — версия для слабовидящих и визуальные уведомления при нарушениях слуха.",
      "isDeleted": 0
    }
  ],
  "ext": [],
  "sessions": {}
})json";

TEST(SeedDataTest, WritesTheDemoFileByteForByte) {
  // The comparison covers key order, two-space indentation, the short forms [] and {} for empty
  // tables, and the absence of a newline after the last brace. The counters must agree with the
  // rows too: the highest type id is 8, so next_type_id is 9; documents end at 3 and give 4; FAQs
  // end at 5 and give 6.
  EXPECT_EQ(models::RenderDataFile(SeedData()), kDemoFile);
}

TEST(SeedDataTest, ReadsBackFromItsOwnFile) {
  // Parsing starts from the literal, not from rendered output, so a mistake shared by writer and
  // reader cannot cancel itself out.
  auto d = models::ParseDataFile(kDemoFile);
  // Fatal, because the lines below reach into the parsed store through d->, which needs a value.
  ASSERT_TRUE(d) << d.error().message;
  models::DataStore seed = SeedData();
  // Document types and the id counters are not compared here; the byte comparison above covers
  // them on the writing side.
  EXPECT_EQ(d->Users.get(), seed.Users.get());
  EXPECT_EQ(d->UserDocs.get(), seed.UserDocs.get());
  EXPECT_EQ(d->Faqs.get(), seed.Faqs.get());
}

TEST(SeedDataTest, DemoStudentMatchesTheStudentAccount) {
  // at() throws for a missing key, so the test also fails when the demo student is no longer
  // stored under this id.
  EXPECT_EQ(SeedData().Users.get().at("900001").VyFio, kDemoStudentFio);
}

TEST(SeedDataTest, CallsAreIndependent) {
  models::DataStore a = SeedData();
  models::DataStore b = SeedData();
  // Changes store a in two ways, growing a list and overwriting a field of an existing map entry,
  // so that sharing of either table would show up in b.
  a.UserDocs.mut().push_back({});
  a.Users.mut()["900001"].Points = 0;
  EXPECT_EQ(a.UserDocs.get().size(), 4u);
  EXPECT_EQ(b.UserDocs.get().size(), 3u);
  EXPECT_EQ(b.Users.get().at("900001").Points, 35);
  // A call made after the changes must still give the three seeded documents; a cached store that
  // mut() had written to would give four.
  EXPECT_EQ(SeedData().UserDocs.get().size(), 3u);
}

// ---- reference dictionaries ----

TEST(DictionariesTest, CodesMatchDecimalIdsExactly) {
  struct Case {
    const char* code;
    std::string_view want;
  };
  // The code is matched as text, not as a number: "02" and " 2" would both convert to 2, yet they
  // must give the fallback. The empty code and "4", which has no entry among the education levels,
  // give it as well.
  const Case cases[] = {
      {"2", "Магистратура"}, {"3", "Специалитет"}, {"02", "fallback"},
      {" 2", "fallback"},    {"", "fallback"},     {"4", "fallback"},
  };
  for (const Case& c : cases) {
    // Names the code in a failure message, since the loop reports the same source line for each
    // case.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DictName(EducationLevels(), c.code, "fallback"), c.want);
  }
  EXPECT_EQ(DictName(Faculties(), "5", Faculties()[2].name), Faculties()[2].name);
}

}  // namespace
}  // namespace meritbook::portfolio
