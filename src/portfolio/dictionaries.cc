/*
 * Serves the reference tables as spans over constant arrays, or over configured lists published
 * through one atomic pointer. UseDictionaries builds a complete Configured before storing its
 * address, and the three replaceable lookups load that address on each call, falling back to the
 * built-in array list by list. Activity groups and the sample rows have no configured counterpart.
 */
#include "portfolio/dictionaries.h"

#include <atomic>
#include <string>
#include <vector>

namespace meritbook::portfolio {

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

// Ids need not be contiguous, so an entry is found by comparing ids, not by position.
constexpr DictEntry kFaculties[] = {
    {1, "Институт естественных наук и математики"},
    {3, "Педагогический институт"},
    {8, "Институт информационных технологий"},
};

constexpr SampleDiscipline kDisciplines[] = {
    {"Математический анализ", "5", "1"},
    {"Программирование", "5", "2"},
    {"Базы данных", "4", "3"},
};

constexpr SampleStipend kStipends[] = {
    {"Стипендия академическая", "Назначена"},
    {"Социальная поддержка", "Не назначена"},
};

// Configured: the lists that replace the built-in ones, with the names they point into.
struct Configured {
  std::vector<std::string> names;  // reserved whole before the first entry: never moves
  std::vector<DictEntry> levels, forms, faculties;
};
// Set once at start-up and never freed, so that spans handed out stay valid.
std::atomic<const Configured*> configured{nullptr};

}  // namespace

std::span<const DictEntry> ActivityGroups() { return kActivityGroups; }
std::span<const DictEntry> EducationLevels() {
  const Configured* c = configured.load(std::memory_order_acquire);
  // Both branches must be spans: a vector and an array share no common type, hence the explicit
  // conversion of the array.
  return c != nullptr && !c->levels.empty() ? c->levels
                                            : std::span<const DictEntry>(kEducationLevels);
}

std::span<const DictEntry> StudyForms() {
  const Configured* c = configured.load(std::memory_order_acquire);
  return c != nullptr && !c->forms.empty() ? c->forms : std::span<const DictEntry>(kStudyForms);
}

std::span<const DictEntry> Faculties() {
  const Configured* c = configured.load(std::memory_order_acquire);
  return c != nullptr && !c->faculties.empty() ? c->faculties
                                               : std::span<const DictEntry>(kFaculties);
}

void UseDictionaries(std::span<const models::DictionaryEntry> levels,
                     std::span<const models::DictionaryEntry> forms,
                     std::span<const models::DictionaryEntry> faculties) {
  // With nothing to replace, a null pointer sends every lookup back to the built-in lists.
  if (levels.empty() && forms.empty() && faculties.empty()) {
    configured.store(nullptr, std::memory_order_release);
    return;
  }
  auto* c = new Configured;  // never freed: see `configured`
  // Each DictEntry holds a view into a string here. Growth would move the strings, and a short one
  // keeps its characters inside itself, so earlier views would dangle. With 3 levels, 2 forms and
  // no faculties, room for 5 is reserved and Faculties() stays built-in.
  c->names.reserve(levels.size() + forms.size() + faculties.size());
  auto copy = [c](std::span<const models::DictionaryEntry> from, std::vector<DictEntry>& to) {
    for (const models::DictionaryEntry& e : from) {
      c->names.push_back(e.name);
      to.push_back({e.id, c->names.back()});
    }
  };
  copy(levels, c->levels);
  copy(forms, c->forms);
  copy(faculties, c->faculties);
  // The release store pairs with the acquire loads above: a reader that sees the pointer also sees
  // the filled lists.
  configured.store(c, std::memory_order_release);
}

std::string_view DictName(std::span<const DictEntry> dict, std::string_view code,
                          std::string_view fallback) {
  // The first match wins if ids repeat.
  for (const DictEntry& e : dict) {
    if (std::to_string(e.id) == code) return e.name;
  }
  return fallback;
}

std::span<const SampleDiscipline> SampleDisciplines() { return kDisciplines; }
std::span<const SampleStipend> SampleStipends() { return kStipends; }

}  // namespace meritbook::portfolio
