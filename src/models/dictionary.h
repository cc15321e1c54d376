// dictionary.h: an entry of a reference list kept outside the dataset (an education level, a
// study form, a faculty), as the configuration names it and the storage logic looks it up.
#pragma once

#include <cstdint>
#include <string>

namespace meritbook::models {

// DictionaryEntry: a user's code matches `id` written in decimal; `name` is shown.
struct DictionaryEntry {
  int64_t id = 0;
  std::string name;
  friend bool operator==(const DictionaryEntry&, const DictionaryEntry&) = default;
};

}  // namespace meritbook::models
