// The escaping of login names put into directory search filters.
#include "auth/directory.h"

#include <gtest/gtest.h>

#include <string>

namespace meritbook::auth {
namespace {

TEST(EscapeFilterValue, EscapesWhatFiltersGiveMeaningTo) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain name", "ivanov", "ivanov"},
      {"empty", "", ""},
      {"wildcard", "ivano*", "ivano\\2a"},
      {"parentheses", ")(uid=*", "\\29\\28uid=\\2a"},
      {"backslash", "iva\\6eov", "iva\\5c6eov"},
      {"NUL", std::string("a\0b", 3), "a\\00b"},
      {"every special at once", "*()\\", "\\2a\\28\\29\\5c"},
      // Other filter syntax is literal inside a value, and UTF-8 passes as it is.
      {"operators and equals", "a=b&|!~<>:", "a=b&|!~<>:"},
      {"Cyrillic", "Иванов", "Иванов"},
      {"space and quote", "a b\"c'", "a b\"c'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EscapeFilterValue(c.in), c.want);
  }
}

}  // namespace
}  // namespace meritbook::auth
