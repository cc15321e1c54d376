// meritbook: the e-portfolio back end. Reads one YAML configuration file and serves HTTP
// until serving fails (exit status 1) or a signal ends the process.
//
//   meritbook -config /etc/portfolio/config.yaml
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "config/config.h"
#include "server/server.h"

namespace {

namespace config = meritbook::config;
namespace base = meritbook::base;

constexpr int kUsageError = 2;

void PrintUsage(std::string_view program) {
  std::string text = "Usage of " + std::string(program) +
                     ":\n"
                     "  -config string\n"
                     "    \tpath to config file (default \"" +
                     std::string(config::kDefaultConfigPath) + "\")\n";
  std::fputs(text.c_str(), stderr);
}

void UsageError(std::string_view program, const std::string& problem) {
  std::fputs((problem + "\n").c_str(), stderr);
  PrintUsage(program);
}

// ParseArgs reads the one option, "config", written -config or --config with its value after
// "=" or as the next argument. Parsing stops at the first argument that is not an option (or
// after "--"); what follows is ignored. Returns the exit status when the program must stop.
std::optional<int> ParseArgs(int argc, char** argv, std::string& config_path) {
  std::string_view program = argc > 0 ? argv[0] : "meritbook";
  for (int i = 1; i < argc;) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      UsageError(program, "bad flag syntax: " + std::string(arg));
      return kUsageError;
    }
    ++i;
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      PrintUsage(program);
      return 0;
    }
    if (name != "config") {
      UsageError(program, "flag provided but not defined: -" + std::string(name));
      return kUsageError;
    }
    if (!value) {
      if (i >= argc) {
        UsageError(program, "flag needs an argument: -config");
        return kUsageError;
      }
      value = argv[i++];
    }
    config_path = std::string(*value);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for all threads. Each change of the dataset is built by whichever
  // worker commits it and freed by whichever drops the last snapshot of the old one; with
  // an arena per thread every committing worker keeps a freed copy's worth of memory (tens
  // of megabytes each), while one arena lets the next copy reuse the last one's memory.
  mallopt(M_ARENA_MAX, 1);

  std::string config_path = config::kDefaultConfigPath;
  if (std::optional<int> status = ParseArgs(argc, argv, config_path)) return *status;

  meritbook::models::Result<config::Config> cfg = config::Load(config_path);
  if (!cfg) {
    base::Log("config: " + cfg.error().message);
    return 1;
  }
  if (cfg->token_secret.empty()) {
    base::Log(
        "warning: token_secret is empty: tokens are signed with a random key and will not "
        "survive a restart");
  }
  if (!cfg->demo_password.empty()) {
    base::Log(
        "warning: demo_password is set: the demo accounts student, tutor and admin (an "
        "administrator) sign in with it; leave it empty on a real installation");
  }
  try {
    meritbook::server::Server srv(*cfg);
    base::Log("meritbook listening on " + cfg->listen);
    meritbook::models::Status s = srv.Run();
    if (!s) {
      base::Log(s.error().message);
      return 1;
    }
  } catch (const std::exception& e) {
    base::Log(std::string("server: ") + e.what());
    return 1;
  }
  return 0;
}
