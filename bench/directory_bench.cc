// directory_bench: sign-ins a second through the login handler against a real OpenLDAP
// server (scripts/test-ldap.sh, on free loopback ports) holding `users` people, beside the
// same number of demo-account sign-ins, which cost the same but for the directory. Each
// sign-in looks its entry up as the service account, binds as it and checks the two staff
// groups; every one also stores its session (data.json, with its sync).
//
//   directory_bench [seconds [users]]   (default 5 s a row, 1000 people)
//
// Each row: sign-ins a second, median and 99th percentile latency, and replies other than 200.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/directory.h"
#include "bench_util.h"
#include "config/config.h"
#include "http/message.h"
#include "httpapi/api.h"
#include "support/ports.h"

namespace {

using meritbook::bench::Die;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Entries builds the LDIF text that the LDAP server is filled from. Parents come before their
// children, since an entry can only be added under one that exists, and a blank line ends each
// entry. Person 7 becomes uid user7 with password pw-7 and employeeNumber 950007; main's sign-ins
// rely on that pairing of login and password.
std::string Entries(int users) {
  std::string out =
      "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
      "o: Example\n\n"
      "dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: ou=groups,dc=example,dc=org\nobjectClass: organizationalUnit\nou: groups\n\n"
      "dn: cn=reader,dc=example,dc=org\nobjectClass: organizationalRole\n"
      "objectClass: simpleSecurityObject\ncn: reader\nuserPassword: reader-pw\n\n";
  // Gathered beside the people in the same loop and appended after them. groupOfNames needs at
  // least one member, which user0 provides as long as `users` is above zero.
  std::string tutors =
      "dn: cn=tutors,ou=groups,dc=example,dc=org\nobjectClass: groupOfNames\n"
      "cn: tutors\n";
  for (int i = 0; i < users; ++i) {
    const std::string n = std::to_string(i);
    const std::string dn = "uid=user" + n + ",ou=people,dc=example,dc=org";
    out += "dn: " + dn + "\nobjectClass: inetOrgPerson\nuid: user" + n + "\ncn: User " + n +
           "\nsn: " + n + "\ndisplayName: Студент " + n +
           "\nemployeeNumber: " + std::to_string(950000 + i) + "\nuserPassword: pw-" + n + "\n\n";
    // One person in twenty is a tutor: with 1000 people that is 50, from user0 to user980. user0
    // is also the one admin, so it belongs to both groups.
    if (i % 20 == 0) tutors += "member: " + dn + "\n";
  }
  out += tutors + "\n";
  out +=
      "dn: cn=admins,ou=groups,dc=example,dc=org\nobjectClass: groupOfNames\ncn: admins\n"
      "member: uid=user0,ou=people,dc=example,dc=org\n";
  return out;
}

// Row holds the figures of one table line; it stays all zero when no sign-in was made.
struct Row {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  uint64_t errors = 0;
};

// Drive signs in from `parallel` threads for `seconds`; `who(i)` gives the login and password
// of the i-th sign-in of a thread.
template <class Who>
Row Drive(meritbook::httpapi::API& api, int parallel, double seconds, Who who) {
  // Each thread appends to its own inner vector, so no lock is needed; the vectors are merged only
  // after the joins.
  std::vector<std::vector<double>> latencies(parallel);
  std::atomic<uint64_t> errors{0};
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same choice of people on every run, while the threads
      // differ from one another.
      std::mt19937 rng(t + 1);
      // The time is checked only between sign-ins, so one begun just before the end still runs to
      // completion. The rate is therefore divided by the time really taken, not by `seconds`.
      while (Clock::now() < end) {
        // `who` receives the thread's generator rather than an index, and is called from several
        // threads at once, so it must not change anything they share.
        const auto [login, password] = who(rng);
        meritbook::http::Request r = meritbook::http::Request::Make("POST", "/export2/login.php");
        r.headers.Add("Content-Type", "application/json");
        r.client = "127.0.0.1";
        // The values are joined in without JSON escaping, so a login or password must hold no
        // quote or backslash.
        r.body = "{\"login\":\"" + login + "\",\"password\":\"" + password + "\"}";
        meritbook::http::Response w;
        const Clock::time_point t0 = Clock::now();
        api.ServeHttp(w, r);
        // Only the handler call is timed, and a refused sign-in counts in the latencies and the
        // rate as well as in the errors.
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (w.status != 200) ++errors;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Row row;
  if (all.empty()) return row;
  row.per_second = all.size() / took;
  // Taken by index from the sorted latencies: of 1000, the median is element 500 and the 99th
  // percentile element 990.
  row.p50_ms = all[all.size() / 2];
  row.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  row.errors = errors.load();
  return row;
}

void Print(const char* what, int parallel, const Row& r) {
  std::printf("| %-22s | %5d | %9.1f | %9.3f | %9.3f | %6llu |\n", what, parallel, r.per_second,
              r.p50_ms, r.p99_ms, static_cast<unsigned long long>(r.errors));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does: a write to a gone peer is an error
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  const int users = argc > 2 ? std::atoi(argv[2]) : 1000;
  // atof and atoi give 0 for text that is not a number, so that is refused here too. Zero people
  // would also make the modulo in directory_user divide by zero.
  if (seconds <= 0 || users <= 0) {
    std::fprintf(stderr, "usage: directory_bench [seconds [users]]\n");
    return 2;
  }
  char tmpl[] = "/tmp/meritbook-directory-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const fs::path dir = tmpl;
  const fs::path ldap_dir = dir / "ldap";
  fs::create_directories(ldap_dir);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // script starts.
  std::ofstream(ldap_dir / "entries.ldif") << Entries(users);
  std::ofstream(dir / "reader.pw") << "reader-pw\n";
  const uint16_t port = meritbook::test_support::FreePort();
  const uint16_t tls_port = meritbook::test_support::FreePort();
  const std::string script = MERITBOOK_SOURCE_DIR "/scripts/test-ldap.sh";
  const std::string start = script + " start " + ldap_dir.string() + " " + std::to_string(port) +
                            " " + std::to_string(tls_port);
  if (std::system(start.c_str()) != 0) {
    std::fprintf(stderr, "directory_bench: the LDAP server did not start\n");
    return 1;
  }

  meritbook::config::Config cfg = meritbook::bench::LoopbackConfig(dir);
  cfg.auth.login_attempts = 0;
  meritbook::config::LdapSettings& l = cfg.auth.ldap;
  l.url = "ldap://127.0.0.1:" + std::to_string(port);
  // The account, its password and the two group names below must match what Entries writes.
  l.bind_dn = "cn=reader,dc=example,dc=org";
  l.bind_password_file = (dir / "reader.pw").string();
  l.base_dn = "dc=example,dc=org";
  l.id_attribute = "employeeNumber";
  l.attributes = {{"vy_fio", "displayName"}};
  l.tutor_group = "cn=tutors,ou=groups,dc=example,dc=org";
  l.admin_group = "cn=admins,ou=groups,dc=example,dc=org";
  int status = 0;
  {
    // The inner block destroys the API before the LDAP server is stopped.
    meritbook::httpapi::API api(cfg);
    if (!api.Warm()) Die("warm");
    auto directory_user = [users](std::mt19937& rng) {
      const std::string n = std::to_string(rng() % static_cast<unsigned>(users));
      return std::pair<std::string, std::string>("user" + n, "pw-" + n);
    };
    std::printf("directory_bench: %d people, %.0f s a row, file store\n\n", users, seconds);
    std::printf(
        "| sign-in                | conns |     per s |    p50 ms |    p99 ms | errors |\n");
    std::printf(
        "|------------------------|-------|-----------|-----------|-----------|--------|\n");
    // One thread shows the latency of a lone sign-in; the second round runs as many threads as
    // kDirectoryCallsAtOnce.
    for (int parallel : {1, static_cast<int>(meritbook::auth::kDirectoryCallsAtOnce)}) {
      const Row directory = Drive(api, parallel, seconds, directory_user);
      Print("directory", parallel, directory);
      const Row demo = Drive(api, parallel, seconds, [&cfg](std::mt19937&) {
        return std::pair<std::string, std::string>("student", cfg.demo_password);
      });
      Print("demo account", parallel, demo);
      // A reply other than 200 makes the exit status 1, but the remaining rows are still measured
      // and the server is still stopped.
      if (directory.errors != 0 || demo.errors != 0) status = 1;
    }
  }
  const std::string stop = script + " stop " + ldap_dir.string();
  if (std::system(stop.c_str()) != 0) status = 1;
  fs::remove_all(dir);
  return status;
}
