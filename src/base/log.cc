#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "base/posix.h"
#include "base/time_format.h"

namespace meritbook::base {

void Log(std::string_view message) {
  std::string line = LocalDateTime(std::time(nullptr));
  line.reserve(line.size() + message.size() + 2);
  line.append(" ").append(message);
  if (line.back() != '\n') line.push_back('\n');
  // Nowhere is left to report a logging failure.
  (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace meritbook::base
