// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace meritbook::fuzz {

// Check ends a fuzz run with a message when a property the target states does not hold;
// libFuzzer then keeps the input that broke it.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// TakeField cuts the input's next NUL-terminated field (or the rest) off its front, so that
// one input can be read as a list of names and values.
inline std::string_view TakeField(std::string_view& in) {
  size_t end = std::min(in.find('\0'), in.size());
  std::string_view field = in.substr(0, end);
  in.remove_prefix(std::min(end + 1, in.size()));
  return field;
}

}  // namespace meritbook::fuzz
