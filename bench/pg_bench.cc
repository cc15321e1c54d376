// pg_bench: the PostgreSQL store against the file store, with the real program on the
// 20,000-user dataset.
//
//   pg_bench [users] [changes] [seconds]   (defaults 20000, 300, 10)
//
// Starts a PostgreSQL server of its own (scripts/test-postgres.sh with TEST_PG_DURABLE=1, so
// every commit is synced as in a deployment) in a directory under /tmp, generates the dataset
// (ten documents per user), imports it with -import-json and starts two instances A and B on
// that database beside one instance on the same data.json, all on loopback ports. Prints:
//
//   1. visibility: `changes` changes made on A one after the other, each followed, as soon
//      as A has answered it, by requests to B until B shows it; min/p50/p90/p99/max of the
//      time from A's answer to B's first reply that shows it. Half the changes are new share
//      codes, looked up on B with "/export2/go.php?key=", half new documents, looked up in the
//      owner's portfolio view on B;
//   2. adds on A and on B at once (32 connections each, wrk for `seconds`): each instance's
//      rate, so that one starved by the other shows; beside the same 64 connections on A
//      alone, before and after, with each commit's time split by step (waiting for the
//      writers' turn, catching up, writing, COMMIT) from the instances' metrics pages;
//   3. sessions, on each store: the student's own portfolio view with a session token and
//      with a signed token (alternating rounds), and what 10,000 of those views store;
//   4. writes: wrk (bench/wrk.lua, as bench/run.sh uses it) for `seconds` against the file
//      store and against instance A (B stopped, so that both sides have the machine alike):
//      "add" with 1 and with 64 connections, then the login with 64 connections; each
//      server's peak resident memory during each run.
//
// Stops everything it started and removes its directory, also when interrupted.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/token.h"
#include "bench_util.h"
#include "models/codec.h"
#include "support/child_process.h"
#include "support/dataset.h"
#include "support/loopback_client.h"
#include "support/ports.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using meritbook::test_support::FreePort;
using meritbook::test_support::TryConnect;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using meritbook::test_support::ReadReply;
using meritbook::test_support::SendAll;

constexpr const char* kPassword = "bench-password";
constexpr const char* kSecret = "bench-secret-0123456789abcdef";
constexpr const char* kAdd = "act=add&name=bench&desc=wrk&date=2025-01-15&type=3&img=bench.pdf";

// What the interrupt handler must stop: the servers and the PostgreSQL cluster.
pid_t g_children[8];
int g_child_count = 0;
char g_pg_dir[256];
char g_script[1024];

void StopCluster() {
  if (g_pg_dir[0] == '\0') return;
  // fork and exec only: this also runs from the signal handler.
  pid_t pid = ::fork();
  if (pid == 0) {
    char stop[] = "stop";
    char* argv[] = {g_script, stop, g_pg_dir, nullptr};
    ::execve(g_script, argv, environ);
    ::_exit(127);
  }
  int status;
  if (pid > 0) ::waitpid(pid, &status, 0);
  g_pg_dir[0] = '\0';
}

void OnSignal(int) {
  for (int i = 0; i < g_child_count; ++i) {
    if (g_children[i] > 0) ::kill(g_children[i], SIGKILL);
  }
  StopCluster();
  ::_exit(130);
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "pg_bench: %s\n", why.c_str());
  OnSignal(0);
  std::abort();  // not reached
}

void Log(const std::string& what) { std::fprintf(stderr, "pg_bench: %s\n", what.c_str()); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) Die("cannot write " + path);
}

// Run runs a command line through the shell; false unless it exits 0.
bool Run(const std::string& line) { return std::system(line.c_str()) == 0; }

// Client: one kept-alive connection to a server.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(TryConnect(port)) {
    if (fd_ < 0) Die("cannot connect to port " + std::to_string(port));
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Send sends one request and reads its reply; the status (0 when the connection failed).
  int Send(const std::string& method, const std::string& path, const std::string& token,
           const std::string& form, std::string* body) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(form.size()) + "\r\n";
    }
    req += "\r\n" + form;
    if (!SendAll(fd_, req.data(), req.size())) return 0;
    return ReadReply(fd_, buf_, body);
  }

 private:
  int fd_;
  std::string buf_;
};

// JsonText finds `"key":"value"` in a flat reply and gives the value ("" when missing).
std::string JsonText(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

long PeakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Server: one meritbook process with a configuration of its own under `dir`.
struct Server {
  explicit Server(std::string n) : name(std::move(n)) {}
  std::string name;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string token;    // the demo student's, signed in once started
  std::string user_id;  // and the demo student's id

  void Start(const std::string& binary, const std::string& dir, const std::string& storage) {
    fs::create_directories(dir + "/uploads");
    fs::create_directories(dir + "/static");
    port = FreePort();
    WriteText(dir + "/config.yaml",
              "listen: \"127.0.0.1:" + std::to_string(port) +
                  "\"\n"
                  "static_dir: \"" +
                  dir + "/static\"\n" + storage + "uploads:\n  base_dir: \"" + dir +
                  "/uploads\"\n"
                  "limits:\n  documents_per_user: 0\n  text_bytes_per_user: 0\n"
                  "server:\n  metrics: true\n  max_connections_per_client: 0\n"
                  "healthcheck_key: \"bench-health-key\"\n"
                  "token_secret: \"" +
                  std::string(kSecret) +
                  "\"\n"
                  "demo_password: \"" +
                  kPassword + "\"\n");
    const std::string config = dir + "/config.yaml";
    const std::string log = dir + "/server.log";
    pid = meritbook::test_support::SpawnProgram({binary, "-config", config}, log);
    if (pid < 0) Die("fork");
    g_children[g_child_count++] = pid;
    const auto deadline = Clock::now() + 120s;
    for (;;) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) Die(name + " exited:\n" + ReadText(log));
      if (int fd = TryConnect(port); fd >= 0) {
        ::close(fd);
        break;
      }
      if (Clock::now() > deadline) Die(name + " did not start:\n" + ReadText(log));
      std::this_thread::sleep_for(10ms);
    }
    // The first request loads the dataset.
    Client c(port);
    std::string body;
    const int status = c.Send("POST", "/export2/login.php", "",
                              std::string("login=student&password=") + kPassword, &body);
    token = JsonText(body, "jwt");
    user_id = JsonText(body, "id");
    if (status != 200 || token.empty()) Die(name + ": login failed: " + body);
  }

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    for (int i = 0; i < g_child_count; ++i) {
      if (g_children[i] == pid) g_children[i] = -1;
    }
    pid = -1;
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Visibility makes `n` changes on A and times how long after A's answer B shows each.
struct VisibilityRow {
  explicit VisibilityRow(std::string w) : what(std::move(w)) {}
  std::string what;
  std::vector<double> write_ms;    // A's answer to the change
  std::vector<double> visible_ms;  // from A's answer to B's first reply showing it
  std::vector<int> polls;          // B's replies until then
};

void Visibility(Server& a, Server& b, int n, VisibilityRow& codes, VisibilityRow& docs) {
  Client on_a(a.port);
  Client on_b(b.port);
  const std::string view = "/export2/portfolio.php?pid=900001";
  std::string body;
  for (int i = 0; i < n; ++i) {
    const bool code_kind = i % 2 == 0;
    VisibilityRow& row = code_kind ? codes : docs;
    const std::string name = "visible-" + std::to_string(i);
    const auto t0 = Clock::now();
    const int status =
        code_kind
            ? on_a.Send("POST", "/export/set-portfolio.php", a.token, "link=generate", &body)
            : on_a.Send("POST", "/export/set-doc.php", a.token,
                        "act=add&name=" + name + "&desc=d&date=2025-01-15&type=3&img=v.pdf", &body);
    const auto answered = Clock::now();
    if (status != 200) Die("change on A answered " + std::to_string(status) + ": " + body);
    const std::string code = code_kind ? JsonText(body, "share_code") : "";
    if (code_kind && code.empty()) Die("no share code in " + body);
    int polls = 0;
    for (;;) {
      ++polls;
      const int got = code_kind ? on_b.Send("GET", "/export2/go.php?key=" + code, "", "", &body)
                                : on_b.Send("GET", view, a.token, "", &body);
      if (got == 0) Die("B closed the connection");
      const bool shown =
          code_kind ? got == 200 : got == 200 && body.find("\"" + name + "\"") != std::string::npos;
      if (shown) break;
      if (Clock::now() - answered > 30s) Die("B did not show change " + name + " in 30 s");
    }
    row.write_ms.push_back(Ms(answered - t0));
    row.visible_ms.push_back(Ms(Clock::now() - answered));
    row.polls.push_back(polls);
    std::this_thread::sleep_for(10ms);  // changes apart, as users make them
  }
}

// Wrk runs wrk against a server; "req/s p50 p99 errors" as it measured them.
struct WrkResult {
  double rps = 0, p50 = 0, p99 = 0;
  long errors = 0;
  long peak_mib = -1;
};

// CommitSteps: an instance's commits to the database as its metrics page counts them.
struct CommitSteps {
  double commits = 0, behind = 0;
  double seconds[5] = {};  // lock, catch_up, build, write, commit

  CommitSteps operator-(const CommitSteps& o) const {
    CommitSteps d;
    d.commits = commits - o.commits;
    d.behind = behind - o.behind;
    for (int i = 0; i < 5; ++i) d.seconds[i] = seconds[i] - o.seconds[i];
    return d;
  }
  CommitSteps operator+(const CommitSteps& o) const {
    CommitSteps d = *this;
    d.commits += o.commits;
    d.behind += o.behind;
    for (int i = 0; i < 5; ++i) d.seconds[i] += o.seconds[i];
    return d;
  }
};

// MetricsPage gives `port`'s metrics page.
std::string MetricsPage(uint16_t port) {
  Client c(port);
  std::string page;
  if (const int status = c.Send("GET", "/metrics?key=bench-health-key", "", "", &page);
      status != 200) {
    Die("metrics page not served: " + std::to_string(status) + " " + page);
  }
  return page;
}

// Sample gives the value of `series` (its name and labels as the page writes them), 0 when
// the page has none.
double Sample(const std::string& page, const std::string& series) {
  const size_t at = page.find("\n" + series + " ");
  return at == std::string::npos ? 0.0 : std::atof(page.c_str() + at + series.size() + 2);
}

// ReadCommitSteps reads the commit counters from `port`'s metrics page.
CommitSteps ReadCommitSteps(uint16_t port) {
  const std::string page = MetricsPage(port);
  CommitSteps s;
  const double ahead = Sample(page, "meritbook_database_commits_total{behind=\"true\"}");
  s.commits = Sample(page, "meritbook_database_commits_total{behind=\"false\"}") + ahead;
  s.behind = ahead;
  const char* steps[] = {"lock", "catch_up", "build", "write", "commit"};
  for (int i = 0; i < 5; ++i) {
    s.seconds[i] = Sample(
        page, std::string("meritbook_database_commit_seconds_total{step=\"") + steps[i] + "\"}");
  }
  return s;
}

// StoredWrites: what a server has stored so far: saves of data.json, commits to a database.
double StoredWrites(uint16_t port) {
  const std::string page = MetricsPage(port);
  return Sample(page, "meritbook_saves_total") + ReadCommitSteps(port).commits;
}

// Quoted gives `s` as one shell word.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Wrk's request goes in its command's environment, not the process's, so that two runs can
// go at once against different servers.
// A GET when `body` is empty; signed in as the demo student unless it is a login, with
// `token` when given.
WrkResult Wrk(const std::string& lua, Server& s, int conns, int seconds, const std::string& path,
              const std::string& body, const std::string* token_given = nullptr) {
  const std::string token = token_given != nullptr         ? *token_given
                            : body.rfind("login=", 0) == 0 ? ""
                                                           : s.token;
  const std::string method = body.empty() ? "GET" : "POST";
  const std::string cmd = "BENCH_METHOD=" + method + " BENCH_BODY=" + Quoted(body) +
                          " BENCH_TOKEN=" + Quoted(token) + " BENCH_ENCODING= wrk -t" +
                          std::to_string(std::min(conns, 2)) + " -c" + std::to_string(conns) +
                          " -d" + std::to_string(seconds) + "s --timeout 30s -s " + lua +
                          " http://127.0.0.1:" + std::to_string(s.port) + path;
  ResetPeak(s.pid);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("cannot run wrk");
  WrkResult r;
  char line[512];
  bool seen = false;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    long bad = 0, sockerr = 0;
    if (std::sscanf(line, "RESULT %lf %lf %lf %ld %ld", &r.rps, &r.p50, &r.p99, &bad, &sockerr) ==
        5) {
      r.errors = bad + sockerr;
      seen = true;
    }
  }
  if (::pclose(p) != 0 || !seen) Die("wrk gave no result: " + cmd);
  r.peak_mib = PeakMiB(s.pid);
  // Let the server work off what the run left queued: a portfolio view waits behind it.
  Client c(s.port);
  std::string ignored;
  c.Send("GET", "/export2/portfolio.php?pid=900001", s.token, "", &ignored);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 300;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  if (users <= 0 || changes <= 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: pg_bench [users] [changes] [seconds]\n");
    return 2;
  }
  const std::string binary = MERITBOOK_BINARY_PATH;
  const std::string source = MERITBOOK_SOURCE_DIR;
  const std::string lua = source + "/bench/wrk.lua";
  std::snprintf(g_script, sizeof g_script, "%s/scripts/test-postgres.sh", source.c_str());
  if (!Run("command -v wrk >/dev/null")) Die("wrk is missing (apt-get install wrk)");
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  std::string tmpl = "/tmp/meritbook-pgbench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::string work = tmpl;
  ::chmod(work.c_str(), 0755);  // the cluster's owner, postgres, must reach its directory
  std::snprintf(g_pg_dir, sizeof g_pg_dir, "%s/pg", work.c_str());

  Log("starting PostgreSQL (fsync and synchronous commit on) in " + std::string(g_pg_dir));
  if (!Run(std::string("TEST_PG_DURABLE=1 ") + g_script + " start " + g_pg_dir)) {
    Die("PostgreSQL did not start");
  }
  {
    PGconn* c =
        PQconnectdb(("host=" + std::string(g_pg_dir) + " user=postgres dbname=postgres").c_str());
    PGresult* r = PQexec(c, "CREATE DATABASE meritbook");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) Die("CREATE DATABASE: " + err);
  }
  const std::string url = "host=" + std::string(g_pg_dir) + " user=postgres dbname=meritbook";
  const std::string pg_storage = "storage:\n  backend: postgres\n  data_dir: \"" + work +
                                 "/unused\"\n  postgres:\n    url: \"" + url + "\"\n";

  Log("generating " + std::to_string(users) + " users / " + std::to_string(users * 10) +
      " documents");
  fs::create_directories(work + "/file/data");
  const std::string data_path = work + "/file/data/data.json";
  WriteText(data_path, meritbook::models::RenderDataFile(
                           meritbook::test_support::GenerateDataset(users, users * 10)));
  const double data_mb = static_cast<double>(fs::file_size(data_path)) / 1e6;

  Log("importing into PostgreSQL");
  WriteText(work + "/import.yaml", pg_storage);
  const auto import_start = Clock::now();
  if (!Run(binary + " -config " + work + "/import.yaml -import-json " + data_path)) {
    Die("-import-json failed");
  }
  const double import_s = Ms(Clock::now() - import_start) / 1000;

  Server file("file store"), a("instance A"), b("instance B");
  Log("starting instances A and B on PostgreSQL and one on data.json");
  const auto a_start = Clock::now();
  a.Start(binary, work + "/a", pg_storage);
  const double a_start_s = Ms(Clock::now() - a_start) / 1000;
  b.Start(binary, work + "/b", pg_storage);
  const auto file_start = Clock::now();
  file.Start(binary, work + "/file", "storage:\n  data_dir: \"" + work + "/file/data\"\n");
  const double file_start_s = Ms(Clock::now() - file_start) / 1000;

  Log("visibility: " + std::to_string(changes) + " changes on A, read on B");
  VisibilityRow codes("share code (go.php)"), docs("document (portfolio view)");
  Visibility(a, b, changes, codes, docs);

  // Sessions, on each store, before the adds give the demo student thousands of documents:
  // the student's own portfolio view asked with the session token and with a signed token of
  // the same user, in alternating rounds (each one's median round counts), then kViews of
  // those views with the session token on one kept-alive connection, and the stored writes
  // they caused (using a session is recorded at most once per tenth of the idle limit).
  struct SessionRow {
    const char* store;
    double session_rps, signed_rps, writes;
  };
  constexpr int kRounds = 3, kViews = 10000;
  const int round_seconds = std::max(2, seconds / 2);
  const meritbook::auth::TokenSigner signer(kSecret);
  std::vector<SessionRow> session_rows;
  for (Server* s : {&file, &a}) {
    Log("sessions on " + s->name + ": session token against signed token, then " +
        std::to_string(kViews) + " views of one session");
    const std::string signed_token = signer.IssueToken(s->user_id, "student");
    const std::string view = "/export2/portfolio.php?pid=" + s->user_id;
    std::vector<double> by_session, by_signed;
    for (int i = 0; i < kRounds; ++i) {
      by_session.push_back(Wrk(lua, *s, 64, round_seconds, view, "", &s->token).rps);
      by_signed.push_back(Wrk(lua, *s, 64, round_seconds, view, "", &signed_token).rps);
    }
    const double before = StoredWrites(s->port);
    {
      Client c(s->port);
      std::string reply;
      for (int i = 0; i < kViews; ++i) {
        if (c.Send("GET", view, s->token, "", &reply) != 200) Die("view failed: " + reply);
      }
    }
    session_rows.push_back({s == &file ? "file" : "postgres", Percentile(by_session, 50),
                            Percentile(by_signed, 50), StoredWrites(s->port) - before});
  }

  // Adds on both instances at once: each keeps finding the database ahead of it, and must
  // still get its share of the commits. The same 64 connections on A alone before and after
  // (their mean is the one-instance rate, so that the growing table counts alike), each
  // commit's time split into its steps from the instances' metrics.
  constexpr int kEachConns = 32;
  struct AddRun {
    WrkResult a, b;
    CommitSteps steps;
  };
  auto one = [&] {
    AddRun r;
    const CommitSteps before = ReadCommitSteps(a.port);
    r.a = Wrk(lua, a, 2 * kEachConns, seconds, "/export/set-doc.php", kAdd);
    r.steps = ReadCommitSteps(a.port) - before;
    return r;
  };
  Log("add document, " + std::to_string(2 * kEachConns) + " connections on A alone");
  const AddRun alone_before = one();
  Log("add document, " + std::to_string(kEachConns) + " connections on each of A and B at once");
  AddRun both;
  {
    const CommitSteps before = ReadCommitSteps(a.port) + ReadCommitSteps(b.port);
    std::thread run_a(
        [&] { both.a = Wrk(lua, a, kEachConns, seconds, "/export/set-doc.php", kAdd); });
    both.b = Wrk(lua, b, kEachConns, seconds, "/export/set-doc.php", kAdd);
    run_a.join();
    both.steps = ReadCommitSteps(a.port) + ReadCommitSteps(b.port) - before;
  }
  Log("add document, " + std::to_string(2 * kEachConns) + " connections on A alone again");
  const AddRun alone_after = one();
  const WrkResult& on_a = both.a;
  const WrkResult& on_b = both.b;
  b.Stop();

  // One add before the runs, so that neither side's figures include its first save (the
  // file store renders every chunk once then).
  for (Server* s : {&file, &a}) {
    Client c(s->port);
    std::string body;
    if (c.Send("POST", "/export/set-doc.php", s->token, kAdd, &body) != 200) {
      Die(s->name + ": add failed: " + body);
    }
  }
  struct Row {
    std::string what;
    int conns;
    std::string path, body;
    WrkResult file, pg;
  };
  std::vector<Row> rows = {
      {"add document", 1, "/export/set-doc.php", kAdd, {}, {}},
      {"add document", 64, "/export/set-doc.php", kAdd, {}, {}},
      {"login",
       64,
       "/export2/login.php",
       std::string("login=student&password=") + kPassword,
       {},
       {}},
  };
  for (Row& r : rows) {
    Log(r.what + ", " + std::to_string(r.conns) + " connection(s), " + std::to_string(seconds) +
        " s each: file store, then PostgreSQL");
    r.file = Wrk(lua, file, r.conns, seconds, r.path, r.body);
    r.pg = Wrk(lua, a, r.conns, seconds, r.path, r.body);
  }
  file.Stop();
  a.Stop();
  StopCluster();
  fs::remove_all(work);

  char load[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(load, sizeof load, f) == nullptr) std::strcpy(load, "?");
    std::fclose(f);
    if (char* nl = std::strchr(load, '\n')) *nl = '\0';
  }
  std::printf(
      "\npg_bench: %d users, %d documents, data.json %.1f MB; PostgreSQL with fsync and "
      "synchronous commit on; import %.1f s; first request served after start: instance A "
      "%.1f s, file store %.1f s; load average at the end %s\n",
      users, users * 10, data_mb, import_s, a_start_s, file_start_s, load);
  std::printf("\nA change on instance A seen on instance B (%d changes, one at a time)\n\n",
              changes);
  std::printf("| %-26s | %5s | %9s | %8s | %8s | %8s | %8s | %8s | %10s |\n", "change", "n",
              "A ms p50", "B: min", "p50", "p90", "p99", "max ms", "B replies");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------------", "-------",
              "-----------", "----------", "----------", "----------", "----------", "----------",
              "------------");
  for (const VisibilityRow* r : {&codes, &docs}) {
    double polls = 0;
    for (int p : r->polls) polls += p;
    std::printf("| %-26s | %5zu | %9.2f | %8.2f | %8.2f | %8.2f | %8.2f | %8.2f | %10.1f |\n",
                r->what.c_str(), r->visible_ms.size(), Percentile(r->write_ms, 50),
                Percentile(r->visible_ms, 0), Percentile(r->visible_ms, 50),
                Percentile(r->visible_ms, 90), Percentile(r->visible_ms, 99),
                Percentile(r->visible_ms, 100), polls / static_cast<double>(r->polls.size()));
  }
  std::vector<double> all = codes.visible_ms;
  all.insert(all.end(), docs.visible_ms.begin(), docs.visible_ms.end());
  const double worst = Percentile(all, 100);
  std::printf("\ntarget: seen on B within 100 ms: max %.2f ms, p99 %.2f ms: %s\n", worst,
              Percentile(all, 99), worst < 100 ? "met" : "NOT met");

  std::printf("\nAdds on A and B at once, %d connections each, wrk %d s\n\n", kEachConns, seconds);
  std::printf("| %-10s | %9s | %9s | %9s | %6s |\n", "instance", "req/s", "p50 ms", "p99 ms",
              "errors");
  std::printf("|%s|%s|%s|%s|%s|\n", "------------", "-----------", "-----------", "-----------",
              "--------");
  for (const auto& [name, w] : {std::pair<const char*, const WrkResult&>{"A", on_a}, {"B", on_b}}) {
    std::printf("| %-10s | %9.1f | %9.2f | %9.2f | %6ld |\n", name, w.rps, w.p50, w.p99, w.errors);
  }

  const double alone_rps = (alone_before.a.rps + alone_after.a.rps) / 2;
  const double both_rps = on_a.rps + on_b.rps;
  std::printf(
      "\nAdds, %d connections in all: A alone (before and after), then A and B at once; each "
      "commit's time by step (ms per commit)\n\n",
      2 * kEachConns);
  std::printf("| %-14s | %9s | %6s | %7s | %11s | %6s | %7s | %8s | %7s | %7s | %7s |\n", "run",
              "req/s", "errors", "commits", "adds/commit", "behind", "lock", "catch-up", "build",
              "write", "commit");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "----------------", "-----------", "--------",
              "---------", "-------------", "--------", "---------", "----------", "---------",
              "---------", "---------");
  auto step_row = [&](const char* what, double rps, long errors, const CommitSteps& c) {
    const double n = std::max(c.commits, 1.0);
    std::printf(
        "| %-14s | %9.1f | %6ld | %7.0f | %11.2f | %5.0f%% | %7.2f | %8.2f | %7.2f | %7.2f | "
        "%7.2f |\n",
        what, rps, errors, c.commits, rps * seconds / n, 100 * c.behind / n,
        1000 * c.seconds[0] / n, 1000 * c.seconds[1] / n, 1000 * c.seconds[2] / n,
        1000 * c.seconds[3] / n, 1000 * c.seconds[4] / n);
  };
  step_row("A alone", alone_before.a.rps, alone_before.a.errors, alone_before.steps);
  step_row("A and B", both_rps, on_a.errors + on_b.errors, both.steps);
  step_row("A alone again", alone_after.a.rps, alone_after.a.errors, alone_after.steps);
  std::printf("\ntarget: A and B together at least 0.9x A alone: %.1f / %.1f = %.2fx: %s\n",
              both_rps, alone_rps, alone_rps > 0 ? both_rps / alone_rps : 0,
              both_rps >= 0.9 * alone_rps ? "met" : "NOT met");

  std::printf(
      "\nWrites, wrk %d s per run (bench/wrk.lua), file store vs PostgreSQL (one instance)\n\n",
      seconds);
  std::printf("| %-13s | %5s | %-10s | %9s | %9s | %9s | %9s | %11s | %6s |\n", "request", "conns",
              "store", "req/s", "mean ms", "p50 ms", "p99 ms", "peak RSS MB", "errors");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "---------------", "-------", "------------",
              "-----------", "-----------", "-----------", "-----------", "-------------",
              "--------");
  for (const Row& r : rows) {
    for (const auto& [store, w] :
         {std::pair<const char*, const WrkResult&>{"file", r.file}, {"postgres", r.pg}}) {
      // With every connection busy all the time, the mean latency is connections / rate.
      const double mean = w.rps > 0 ? 1000.0 * r.conns / w.rps : 0;
      std::printf("| %-13s | %5d | %-10s | %9.1f | %9.2f | %9.2f | %9.2f | %11ld | %6ld |\n",
                  r.what.c_str(), r.conns, store, w.rps, mean, w.p50, w.p99, w.peak_mib, w.errors);
    }
  }

  std::printf(
      "\nSessions: the demo student's portfolio view, 64 connections, median of %d rounds of "
      "%d s each; stored writes by %d views of one session on one connection\n\n",
      kRounds, round_seconds, kViews);
  std::printf("| %-8s | %13s | %12s | %14s | %13s |\n", "store", "session req/s", "signed req/s",
              "session/signed", "stored writes");
  std::printf("|%s|%s|%s|%s|%s|\n", "----------", "---------------", "--------------",
              "----------------", "---------------");
  for (const SessionRow& r : session_rows) {
    std::printf("| %-8s | %13.1f | %12.1f | %13.2fx | %13.0f |\n", r.store, r.session_rps,
                r.signed_rps, r.signed_rps > 0 ? r.session_rps / r.signed_rps : 0, r.writes);
  }
  std::printf("\ntargets: session/signed >= 0.9x; at most 1 stored write\n");
  return 0;
}
