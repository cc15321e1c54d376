// testutil.h: small helpers shared by the tests: a temporary directory, file access, the time
// zone, and the built program.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace meritbook::test_support {

// TempDir creates a fresh directory under $TMPDIR and removes it with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "meritbook-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // Restore write permission that a test may have taken away, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// RunningAsRoot: permission tests are meaningless for root, who may write anywhere.
inline bool RunningAsRoot() { return geteuid() == 0; }

// ScopedTimeZone sets the process's time zone (TZ; a POSIX rule such as "MSK-3", UTC+3,
// needs no zone files) while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// DateOf: the local date of `t` as "YYYY-MM-DD", written here with strftime, so that a test
// of a reply dated today does not take the date from the code it tests.
inline std::string DateOf(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

// ProgramBinary: the built program, as MERITBOOK_BINARY names it, or "" when that names no
// file. CTest sets it; a test program run by hand needs it exported. A test that runs the
// program skips without it:
//   const std::string binary = ProgramBinary();
//   if (binary.empty()) GTEST_SKIP() << kNoProgramBinary;
inline constexpr char kNoProgramBinary[] = "MERITBOOK_BINARY does not name the built program";
inline std::string ProgramBinary() {
  const char* binary = std::getenv("MERITBOOK_BINARY");
  std::error_code ec;
  if (binary == nullptr || !std::filesystem::is_regular_file(binary, ec)) return "";
  return binary;
}

}  // namespace meritbook::test_support
