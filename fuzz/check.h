// Check ends a fuzz run with a message when a property the target states does not hold;
// libFuzzer then keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace meritbook::fuzz {

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace meritbook::fuzz
