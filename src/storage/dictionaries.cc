/*
 * Holds fixed lookup tables and two small sets of sample rows, and turns them into JSON values.
 * The tables are constant arrays of static storage, so the spans handed out stay valid for the
 * whole run and need no lock. Name lookup and the keyed object share one number-to-text helper, so
 * both agree on how an id is spelled.
 */
#include "storage/dictionaries.h"

#include <charconv>

namespace meritbook::storage {

namespace json = models::json;

namespace {

constexpr DictEntry kActivityGroups[] = {
    {1, "Учебная"},
    {2, "Научно-исследовательская"},
    {3, "Общественная"},
    {4, "Культурно-творческая"},
    {5, "Спортивная"},
    {6, "Практика и профессиональный опыт"},
    {7, "Дополнительное образование"},
};

constexpr DictEntry kEducationLevels[] = {
    {1, "Бакалавриат"},
    {2, "Магистратура"},
    {3, "Специалитет"},
};

constexpr DictEntry kStudyForms[] = {
    {1, "Очная"},
    {2, "Заочная"},
};

// These ids have gaps (1, 3, 8), so an id is a key to search for, not a position in the array.
constexpr DictEntry kFaculties[] = {
    {1, "Институт естественных наук и математики"},
    {3, "Педагогический институт"},
    {8, "Институт информационных технологий"},
};

struct Discipline {
  std::string_view discipline, mark, semester;
};
constexpr Discipline kDisciplines[] = {
    {"Математический анализ", "5", "1"},
    {"Программирование", "5", "2"},
    {"Базы данных", "4", "3"},
};

struct Stipend {
  std::string_view type, status;
};
constexpr Stipend kStipends[] = {
    {"Стипендия академическая", "Назначена"},
    {"Социальная поддержка", "Не назначена"},
};

std::string Decimal(int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room
  // here. It writes no terminator, hence the cut at r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::span<const DictEntry> ActivityGroups() { return kActivityGroups; }
std::span<const DictEntry> EducationLevels() { return kEducationLevels; }
std::span<const DictEntry> StudyForms() { return kStudyForms; }
std::span<const DictEntry> Faculties() { return kFaculties; }

// Compares text with text: "3" finds id 3, while "03", "+3" or an empty code gives the fallback.
// The result may view the caller's fallback, so that text must outlive it.
std::string_view DictName(std::span<const DictEntry> dict, std::string_view code,
                          std::string_view fallback) {
  for (const DictEntry& e : dict) {
    if (Decimal(e.id) == code) return e.name;
  }
  return fallback;
}

json::Value DictList(std::span<const DictEntry> dict) {
  json::Array list;
  for (const DictEntry& e : dict) {
    json::Object o;
    o["id"] = e.id;
    o["name"] = e.name;
    list.emplace_back(std::move(o));
  }
  return list;
}

json::Value GroupsObject() {
  json::Object o;
  for (const DictEntry& e : kActivityGroups) o[Decimal(e.id)] = e.name;
  return o;
}

// The sample rows keep their members in the order of their fields, hence custom writers.
json::Value SampleDisciplines() {
  return json::Value::Custom([](json::Writer& w) {
    w.BeginArray();
    for (const Discipline& d : kDisciplines) {
      w.BeginObject();
      w.Key("discipline");
      w.String(d.discipline);
      w.Key("mark");
      w.String(d.mark);
      w.Key("semester");
      w.String(d.semester);
      w.EndObject();
    }
    w.EndArray();
  });
}

json::Value SampleStipends() {
  // Captures nothing and reads a static table, so the writer stays valid however late it runs.
  return json::Value::Custom([](json::Writer& w) {
    w.BeginArray();
    for (const Stipend& s : kStipends) {
      // Reply objects list their members in sorted key order.
      w.BeginObject();
      w.Key("status");
      w.String(s.status);
      w.Key("type");
      w.String(s.type);
      w.EndObject();
    }
    w.EndArray();
  });
}

}  // namespace meritbook::storage
