// dictionaries.h: the reference tables (activity groups, education levels, study forms,
// faculties) and the two sample lists shown alike for every student.
//
// The education levels, study forms and faculties are built in, and a university may give its
// own in the configuration (UseDictionaries, once at start-up). Read freely from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "models/dictionary.h"

namespace meritbook::portfolio {

struct DictEntry {
  int64_t id;
  std::string_view name;
};

// Activity groups, ids 1 to 7, in id order.
std::span<const DictEntry> ActivityGroups();
// Education levels 1, 2, 3; study forms 1, 2; faculties 1, 3, 8 (in that order); or the
// lists that UseDictionaries put in their place.
std::span<const DictEntry> EducationLevels();
std::span<const DictEntry> StudyForms();
std::span<const DictEntry> Faculties();

// UseDictionaries makes each non-empty list replace the built-in one of its kind in every
// lookup of this process from now on; an empty list brings the built-in one back. The
// entries keep their order. For start-up, before requests are served (the API calls it as it
// is built); lists it replaces stay in memory, so a span taken earlier never dangles.
void UseDictionaries(std::span<const models::DictionaryEntry> levels,
                     std::span<const models::DictionaryEntry> forms,
                     std::span<const models::DictionaryEntry> faculties);

// DictName returns the name of the entry whose id, written in decimal, equals `code` byte
// for byte ("2" matches 2; "02" and " 2" match nothing), or `fallback`.
std::string_view DictName(std::span<const DictEntry> dict, std::string_view code,
                          std::string_view fallback);

// SampleDiscipline: one row of the sample list of disciplines, marks and semesters.
struct SampleDiscipline {
  std::string_view discipline, mark, semester;
};
// SampleStipend: one row of the sample list of stipends.
struct SampleStipend {
  std::string_view type, status;
};

// SampleDisciplines: 3 rows; SampleStipends: 2 rows; in the order they are shown.
std::span<const SampleDiscipline> SampleDisciplines();
std::span<const SampleStipend> SampleStipends();

}  // namespace meritbook::portfolio
