// meritbook: the e-portfolio back end. Reads one YAML configuration file and serves HTTP
// until serving fails (exit status 1) or SIGTERM or SIGINT stops it (exit status 0).
//
//   meritbook -config /etc/portfolio/config.yaml
//   meritbook -config FILE -import-json data.json [-force]   # into the PostgreSQL store
//   meritbook -config FILE -export-json data.json            # out of it
//   meritbook -config FILE -import-users register.csv [-strict]  # the student register
//   meritbook -config FILE -account add LOGIN -user-id ID [-role student|tutor|admin]
//                                  [-fio TEXT]               # a local account (password
//   meritbook -config FILE -account password|disable|enable LOGIN   # on standard input)
//   meritbook -config FILE -account list
//
// A stop signal lets the requests in flight finish, for up to server.stop_timeout, so that a
// load balancer can drain the instance; a second signal ends the process at once. Either way
// nothing answered is lost: every change is on disk before its request is answered.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "auth/account_command.h"
#include "base/log.h"
#include "config/config.h"
#include "server/server.h"
#include "storage/postgres.h"
#include "storage/store.h"
#include "storage/transfer.h"
#include "storage/user_import.h"

namespace {

namespace config = meritbook::config;
namespace base = meritbook::base;

constexpr int kUsageError = 2;
// Below this many open files the server takes few connections; start-up says so.
constexpr uint64_t kFewOpenFiles = 4096;

void PrintUsage(std::string_view program) {
  std::string text = "Usage of " + std::string(program) +
                     ":\n"
                     "  -account string\n"
                     "    \tmanage the local accounts, and exit: add LOGIN -user-id ID [-role "
                     "student|tutor|admin] [-fio TEXT], password LOGIN, disable LOGIN, enable "
                     "LOGIN, list; a password is read from standard input\n"
                     "  -config string\n"
                     "    \tpath to config file (default \"" +
                     std::string(config::kDefaultConfigPath) +
                     "\")\n"
                     "  -export-json string\n"
                     "    \twrite the PostgreSQL store's dataset to this file in the form of "
                     "data.json, and exit\n"
                     "  -fio string\n"
                     "    \tthe full name of the account -account add makes\n"
                     "  -force\n"
                     "    \tlet -import-json replace a database that holds data\n"
                     "  -import-json string\n"
                     "    \tload this data.json into an empty PostgreSQL store, and exit\n"
                     "  -import-users string\n"
                     "    \tcreate or refresh the users listed in this CSV table, and exit\n"
                     "  -role string\n"
                     "    \tthe role of the account -account add makes (default \"student\")\n"
                     "  -strict\n"
                     "    \tlet one refused row of -import-users refuse the whole table\n"
                     "  -user-id string\n"
                     "    \tthe user the account -account add makes signs in as\n";
  std::fputs(text.c_str(), stderr);
}

void UsageError(std::string_view program, const std::string& problem) {
  std::fputs((problem + "\n").c_str(), stderr);
  PrintUsage(program);
}

struct Options {
  std::string config_path = std::string(config::kDefaultConfigPath);
  std::string import_path;  // -import-json
  std::string export_path;  // -export-json
  std::string users_path;   // -import-users
  bool force = false;
  bool strict = false;
  std::optional<meritbook::auth::AccountCommand> account;  // -account and its arguments
};

// ParseArgs reads the options, each written with one dash or two, a value after "=" or as
// the next argument (-force takes none, or "=true"/"=false"). Parsing stops at the first
// argument that is not an option (or after "--"); what follows is ignored. Returns the exit
// status when the program must stop.
std::optional<int> ParseArgs(int argc, char** argv, Options& opts) {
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
    if (name == "force" || name == "strict") {
      if (value && *value != "true" && *value != "false") {
        UsageError(program, "invalid boolean value \"" + std::string(*value) + "\" for -" +
                                std::string(name));
        return kUsageError;
      }
      (name == "force" ? opts.force : opts.strict) = !value || *value == "true";
      continue;
    }
    std::string* account_field = nullptr;
    if (name == "account" || name == "user-id" || name == "role" || name == "fio") {
      if (!opts.account) opts.account.emplace();
      account_field = name == "account"   ? &opts.account->action
                      : name == "user-id" ? &opts.account->user_id
                      : name == "role"    ? &opts.account->role
                                          : &opts.account->fio;
    }
    std::string* target = name == "config"         ? &opts.config_path
                          : name == "import-json"  ? &opts.import_path
                          : name == "export-json"  ? &opts.export_path
                          : name == "import-users" ? &opts.users_path
                                                   : account_field;
    if (target == nullptr) {
      UsageError(program, "flag provided but not defined: -" + std::string(name));
      return kUsageError;
    }
    if (!value) {
      if (i >= argc) {
        UsageError(program, "flag needs an argument: -" + std::string(name));
        return kUsageError;
      }
      value = argv[i++];
    }
    *target = std::string(*value);
    // The login name follows the action as an argument of its own.
    if (name == "account" && *value != "list" && i < argc && argv[i][0] != '-') {
      opts.account->login = argv[i++];
    }
  }
  if (opts.account && opts.account->action.empty()) {
    UsageError(program, "-user-id, -role and -fio go with -account add");
    return kUsageError;
  }
  if (!opts.import_path.empty() + !opts.export_path.empty() + !opts.users_path.empty() > 1) {
    UsageError(program, "-import-json, -export-json and -import-users cannot be given together");
    return kUsageError;
  }
  return std::nullopt;
}

// RaiseOpenFileLimit lifts the soft limit on open files to the hard limit: every connection
// takes a descriptor, and the usual soft limit of 1,024 is soon reached. Returns the limit in
// force afterwards.
uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

// ImportUsers runs -import-users: prints each refused row and what was stored. On the file
// store it first takes the data directory, so that it never writes under a running server.
int ImportUsers(const config::Config& cfg, const Options& opts) {
  namespace storage = meritbook::storage;
  std::optional<storage::Store> store;
  if (cfg.storage.backend == "postgres") {
    store.emplace(cfg.storage.data_dir, storage::OpenPostgres({.url = cfg.storage.postgres.url}));
  } else {
    store.emplace(cfg.storage.data_dir);
    if (meritbook::models::Status held = store->Claim(); !held) {
      base::Log(held.error().message);
      return 1;
    }
  }
  storage::UserImportReport report;
  meritbook::models::Status done = storage::ImportUsersFile(
      *store, opts.users_path, {.max_chars = cfg.limits.name_chars, .strict = opts.strict}, report);
  for (const storage::RefusedRow& r : report.refused) {
    std::printf("line %zu: %s\n", r.line, r.reason.c_str());
  }
  if (!done) {
    std::fflush(stdout);
    base::Log(opts.users_path + ": " + done.error().message);
    return 1;
  }
  std::printf("%s: %zu added, %zu updated, %zu unchanged, %zu refused\n", opts.users_path.c_str(),
              report.added, report.updated, report.unchanged, report.refused.size());
  return 0;
}

// RecordImport records in the audit trail that -import-json replaced the dataset.
meritbook::models::Status RecordImport(const config::Config& cfg) {
  namespace storage = meritbook::storage;
  storage::Store store(cfg.storage.data_dir,
                       storage::OpenPostgres({.url = cfg.storage.postgres.url}));
  meritbook::models::AuditLog audit({.id = "-", .login = "meritbook -import-json", .client = ""});
  audit.Add("storage.import", "storage", "dataset", "");
  return store.Record(audit);
}

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// Serve runs the server until serving fails or a stop signal has let it finish. The stop
// signals are blocked in every thread and taken here by sigwait, so a signal never interrupts
// a request; the thread that waits for the server wakes this one with SIGTERM when serving
// ends on its own.
int Serve(const config::Config& cfg) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Before the server starts its threads, so that they inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that has gone away is an error of the write to it, not the end of the process:
  // the directory's client library writes to its sockets without asking for that itself.
  ::signal(SIGPIPE, SIG_IGN);
  const uint64_t open_files = RaiseOpenFileLimit();

  meritbook::server::Server srv(cfg);
  if (meritbook::models::Status s = srv.Start(); !s) {
    base::Log(s.error().message);
    return 1;
  }
  if (open_files < kFewOpenFiles) {
    base::Log("warning: open files are limited to " + std::to_string(open_files) + ", so at most " +
              std::to_string(srv.MaxConnections()) +
              " connections are served at once; raise the limit (LimitNOFILE) for more");
  }

  const pthread_t main_thread = pthread_self();
  std::atomic<bool> ended{false};
  meritbook::models::Status result;
  std::thread waiter([&] {
    result = srv.Wait();
    ended = true;
    pthread_kill(main_thread, SIGTERM);
  });
  auto stop = [&](int sig) {
    base::Log(std::string(SignalName(sig)) + ": stopping; requests in flight may take " +
              (cfg.server.stop_timeout.count() > 0
                   ? "up to " + std::to_string(cfg.server.stop_timeout.count()) + " s"
                   : std::string("as long as they need")));
    srv.StopGracefully(cfg.server.stop_timeout);
  };
  bool stopping = false;
  // While draining, the listener stays open until this time.
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  int drain_signal = 0;
  for (;;) {
    int sig = 0;
    if (drain_until) {
      const auto left = *drain_until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        drain_until.reset();
        stop(drain_signal);
        continue;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
      sig = sigtimedwait(&stop_signals, nullptr, &wait);
      if (sig < 0) continue;  // the time is up (or an interruption): looked at again above
    } else if (sigwait(&stop_signals, &sig) != 0) {
      continue;
    }
    if (ended) break;
    if (!stopping) {
      stopping = true;
      srv.Drain();
      if (cfg.server.drain_delay.count() > 0) {
        base::Log(std::string(SignalName(sig)) + ": draining for " +
                  std::to_string(cfg.server.drain_delay.count()) +
                  " s; still serving until the listener closes");
        drain_until = std::chrono::steady_clock::now() + cfg.server.drain_delay;
        drain_signal = sig;
        continue;
      }
      stop(sig);
      continue;
    }
    // The second signal: end at once, as the signal does by default.
    base::Log(std::string(SignalName(sig)) + " again: exiting at once");
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(sig);
    std::_Exit(128 + sig);  // not reached
  }
  waiter.join();
  if (!result) {
    base::Log(result.error().message);
    return 1;
  }
  if (stopping) base::Log("meritbook stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for all threads. Each change of the dataset is built by whichever
  // worker commits it and freed by whichever drops the last snapshot of the old one; with
  // an arena per thread every committing worker keeps a freed copy's worth of memory (tens
  // of megabytes each), while one arena lets the next copy reuse the last one's memory.
  mallopt(M_ARENA_MAX, 1);

  Options opts;
  if (std::optional<int> status = ParseArgs(argc, argv, opts)) return *status;

  meritbook::models::Result<config::Config> cfg = config::Load(opts.config_path);
  if (!cfg) {
    base::Log("config: " + cfg.error().message);
    return 1;
  }
  if (!opts.users_path.empty()) return ImportUsers(*cfg, opts);
  if (opts.account) {
    meritbook::models::Status done =
        meritbook::auth::RunAccountCommand(*cfg, *opts.account, stdin, stdout);
    if (!done) {
      base::Log("-account " + opts.account->action + ": " + done.error().message);
      return 1;
    }
    return 0;
  }
  if (!opts.import_path.empty() || !opts.export_path.empty()) {
    if (cfg->storage.backend != "postgres") {
      base::Log("-import-json and -export-json need storage.backend: postgres");
      return 1;
    }
    meritbook::storage::TransferOptions t{.url = cfg->storage.postgres.url, .force = opts.force};
    meritbook::models::Status done = opts.import_path.empty()
                                         ? meritbook::storage::ExportJson(t, opts.export_path)
                                         : meritbook::storage::ImportJson(t, opts.import_path);
    if (done && !opts.import_path.empty()) done = RecordImport(*cfg);
    if (!done) {
      base::Log(done.error().message);
      return 1;
    }
    return 0;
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
    return Serve(*cfg);
  } catch (const std::exception& e) {
    base::Log(std::string("server: ") + e.what());
    return 1;
  }
}
