// rolling_bench: requests failed and adds stored twice while instances restart under load.
//
//   rolling_bench [restarts] [clients]   (defaults 3, 16)
//
// Two scenarios, each under a load of `clients` threads that each keep one connection alive
// and send, without pause, a portfolio view, a rating list and an add (every add with a name
// of its own) in turn:
//
//   1. "nginx, 2 instances": instances A and B of the built program on one PostgreSQL
//      database (scripts/test-postgres.sh with TEST_PG_DURABLE=1) behind nginx, configured as
//      the README's "Two instances behind nginx" example (no retry of non-idempotent
//      requests), with server.drain_delay 2. Each instance is restarted `restarts` times, in
//      turn: SIGTERM, wait for its exit, start it again, wait for "/ready" to answer 200, then
//      wait out nginx's fail_timeout before the other one goes;
//   2. "passed socket, 1 instance": one instance on the file store, started on a listening
//      socket this program holds (descriptor 3, LISTEN_FDS=1, as systemd passes it), restarted
//      `restarts` times with no proxy in front; connections made while it is down wait in the
//      socket's queue.
//
// For each it prints the requests sent and failed (anything but a 200 reply, connection
// errors included; reads and adds apart), the adds answered 200, the names stored (counted in
// the database or data.json afterwards), the names stored twice, those stored without a 200,
// and the connections refused. Target: failed 0 and stored twice 0. Each failure is listed
// with its time relative to the restarts, so that one can tell where it came from.
//
// Loopback only. Stops everything it started and removes its directory, also when interrupted.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "models/codec.h"
#include "support/child_process.h"
#include "support/loopback_client.h"
#include "support/ports.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using meritbook::test_support::FreePort;
using meritbook::test_support::SendAll;
using meritbook::test_support::TryConnect;

constexpr const char* kPassword = "bench-password";
constexpr int kDrainDelay = 2;   // server.drain_delay of the instances behind nginx
constexpr int kFailTimeout = 2;  // nginx's fail_timeout in the README example
constexpr const char* kView = "/export2/portfolio.php?pid=900001";

// What the interrupt handler must stop: servers, nginx and the PostgreSQL cluster.
std::atomic<pid_t> g_children[8];
char g_pg_dir[256];
char g_script[1024];

void Track(pid_t pid) {
  for (auto& c : g_children) {
    pid_t none = 0;
    if (c.compare_exchange_strong(none, pid)) return;
  }
}

void Untrack(pid_t pid) {
  for (auto& c : g_children) {
    pid_t p = pid;
    c.compare_exchange_strong(p, 0);
  }
}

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

void KillAll() {
  for (auto& c : g_children) {
    if (pid_t p = c.exchange(0); p > 0) {
      ::kill(p, SIGKILL);
      int status;
      ::waitpid(p, &status, 0);
    }
  }
  StopCluster();
}

void OnSignal(int) {
  KillAll();
  ::_exit(130);
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "rolling_bench: %s\n", why.c_str());
  KillAll();
  std::exit(1);
}

void Log(const std::string& what) { std::fprintf(stderr, "rolling_bench: %s\n", what.c_str()); }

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

bool Run(const std::string& line) { return std::system(line.c_str()) == 0; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reply is what a client read back: status 0 when the connection failed before a whole reply.
struct Reply {
  int status = 0;
  bool close = false;  // the reply said "Connection: close"
  std::string body;
};

// ReadReply reads one reply framed by Content-Length from `fd`, keeping bytes that follow it
// in `buf`.
Reply ReadReply(int fd, std::string& buf) {
  Reply r;
  size_t end;
  char chunk[65536];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return r;
    buf.append(chunk, static_cast<size_t>(n));
  }
  const std::string head = Lower(std::string_view(buf).substr(0, end));
  if (head.find("transfer-encoding:") != std::string::npos) Die("a chunked reply: not expected");
  uint64_t length = 0;
  if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  }
  r.close = head.find("\r\nconnection: close") != std::string::npos;
  const int status = std::atoi(buf.c_str() + 9);
  buf.erase(0, end + 4);
  while (buf.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return r;
    buf.append(chunk, static_cast<size_t>(n));
  }
  r.body = buf.substr(0, length);
  buf.erase(0, length);
  r.status = status;
  return r;
}

std::string Request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& form) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (method == "POST") {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n";
  }
  return req + "\r\n" + form;
}

// Once sends one request on a connection of its own.
Reply Once(uint16_t port, const std::string& request) {
  const int fd = TryConnect(port);
  if (fd < 0) return {};
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string buf;
  Reply r = SendAll(fd, request.data(), request.size()) ? ReadReply(fd, buf) : Reply{};
  ::close(fd);
  return r;
}

std::string JsonText(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// Instance: one meritbook process with a configuration of its own under `dir`, on its own
// port or on a listening socket passed to it.
struct Instance {
  std::string name, dir, storage;
  int drain_delay = 0;
  int passed_socket = -1;
  uint16_t port = 0;
  pid_t pid = -1;

  void Configure() {
    fs::create_directories(dir);
    fs::create_directories(dir + "/../uploads");
    fs::create_directories(dir + "/static");
    if (port == 0) port = FreePort();
    WriteText(dir + "/config.yaml",
              "listen: \"127.0.0.1:" + std::to_string(port) + "\"\nstatic_dir: \"" + dir +
                  "/static\"\n" + storage + "uploads:\n  base_dir: \"" + dir +
                  "/../uploads\"\nlimits:\n  documents_per_user: 0\n  text_bytes_per_user: 0\n"
                  "server:\n  drain_delay: " +
                  std::to_string(drain_delay) +
                  "\ntoken_secret: \"bench-secret-0123456789abcdef\"\ndemo_password: \"" +
                  kPassword + "\"\n");
  }

  // Start runs the program and waits until "/ready" answers 200.
  void Start() {
    const std::string binary = MERITBOOK_BINARY_PATH;
    const std::string config = dir + "/config.yaml";
    const std::string log = dir + "/server.log";
    pid = meritbook::test_support::SpawnProgram({binary, "-config", config}, log,
                                                {.passed_socket = passed_socket});
    if (pid < 0) Die("fork");
    Track(pid);
    const auto deadline = Clock::now() + 60s;
    const std::string ready = Request("GET", "/ready", "", "");
    for (;;) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) Die(name + " exited:\n" + ReadText(log));
      if (Once(port, ready).status == 200) break;
      if (Clock::now() > deadline) Die(name + " did not get ready:\n" + ReadText(log));
      std::this_thread::sleep_for(10ms);
    }
  }

  // Stop sends SIGTERM and waits for the exit; its status must be 0.
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 60s;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (Clock::now() > deadline) Die(name + " did not stop in 60 s");
      std::this_thread::sleep_for(5ms);
    }
    Untrack(pid);
    pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Die(name + " stopped with status " + std::to_string(status));
    }
  }
};

// Nginx: the README's example in front of the two instances.
struct Nginx {
  std::string dir;
  uint16_t port = 0;
  pid_t pid = -1;

  void Start(uint16_t a, uint16_t b) {
    fs::create_directories(dir + "/logs");
    port = FreePort();
    const std::string servers = "    server 127.0.0.1:" + std::to_string(a) +
                                " max_fails=1 fail_timeout=" + std::to_string(kFailTimeout) +
                                "s;\n    server 127.0.0.1:" + std::to_string(b) +
                                " max_fails=1 fail_timeout=" + std::to_string(kFailTimeout) +
                                "s;\n";
    WriteText(dir + "/nginx.conf",
              "worker_processes 2;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                  "/logs/error.log;\nevents { worker_connections 1024; }\nhttp {\n"
                  "  access_log off;\n  client_body_temp_path " +
                  dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir +
                  "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir +
                  "/scgi;\n"
                  "  upstream meritbook {\n" +
                  servers + "    keepalive 32;\n  }\n  server {\n    listen 127.0.0.1:" +
                  std::to_string(port) +
                  ";\n    client_max_body_size 110m;\n    location / {\n"
                  "      proxy_pass http://meritbook;\n      proxy_http_version 1.1;\n"
                  "      proxy_set_header Connection \"\";\n"
                  "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                  "      proxy_next_upstream error timeout;\n"
                  "      proxy_request_buffering on;\n    }\n  }\n}\n");
    const std::string log = dir + "/logs/stderr.log";
    pid = meritbook::test_support::SpawnProgram(
        {"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"}, log);
    if (pid < 0) Die("fork");
    Track(pid);
    const auto deadline = Clock::now() + 20s;
    while (Once(port, Request("GET", "/ready", "", "")).status != 200) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) Die("nginx exited:\n" + ReadText(log));
      if (Clock::now() > deadline) Die("nginx does not answer:\n" + ReadText(log));
      std::this_thread::sleep_for(10ms);
    }
  }

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGQUIT);  // graceful: finishes what it serves
    int status;
    ::waitpid(pid, &status, 0);
    Untrack(pid);
    pid = -1;
  }
};

enum Kind { kViewKind, kRatingKind, kAddKind };

// Failure: one request without a 200 reply.
struct Failure {
  double at_ms;
  Kind kind;
  int status;   // 0: the connection failed before a whole reply
  bool reused;  // sent on a connection that had carried an earlier request
};

// Load: the client threads and what they counted.
class Load {
 public:
  Load(uint16_t port, std::string token, std::string prefix, int clients)
      : port_(port), token_(std::move(token)), prefix_(std::move(prefix)) {
    start_ = Clock::now();
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, i] { Client(i); });
  }

  void Finish() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

  double Now() const { return Ms(Clock::now() - start_); }

  long sent[3] = {0, 0, 0};
  long ok[3] = {0, 0, 0};
  long refused = 0;
  std::vector<Failure> failures;
  std::map<std::string, bool> adds;  // name -> answered 200

 private:
  void Client(int id) {
    int fd = -1;
    bool reused = false;
    std::string buf;
    long seq = 0;
    long my_sent[3] = {0, 0, 0}, my_ok[3] = {0, 0, 0}, my_refused = 0;
    std::vector<Failure> my_failures;
    std::vector<std::pair<std::string, bool>> my_adds;
    while (!stop_) {
      if (fd < 0) {
        fd = TryConnect(port_);
        if (fd < 0) {
          ++my_refused;
          std::this_thread::sleep_for(1ms);
          continue;
        }
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        reused = false;
        buf.clear();
      }
      const Kind kind = static_cast<Kind>(seq % 3);
      std::string name;
      std::string req;
      switch (kind) {
        case kViewKind:
          req = Request("GET", kView, token_, "");
          break;
        case kRatingKind:
          req = Request("POST", "/export/get-students.php", token_, "");
          break;
        case kAddKind:
          name = prefix_ + "-" + std::to_string(id) + "-" + std::to_string(seq);
          req = Request("POST", "/export/set-doc.php", token_,
                        "act=add&name=" + name + "&desc=r&date=2025-01-15&type=3&img=r.pdf");
          break;
      }
      ++seq;
      ++my_sent[kind];
      Reply r = SendAll(fd, req.data(), req.size()) ? ReadReply(fd, buf) : Reply{};
      if (r.status == 200) {
        ++my_ok[kind];
      } else {
        my_failures.push_back({Now(), kind, r.status, reused});
      }
      if (kind == kAddKind) my_adds.emplace_back(name, r.status == 200);
      reused = true;
      if (r.status == 0 || r.close) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(mu_);
    for (int k = 0; k < 3; ++k) {
      sent[k] += my_sent[k];
      ok[k] += my_ok[k];
    }
    refused += my_refused;
    failures.insert(failures.end(), my_failures.begin(), my_failures.end());
    for (auto& [n, good] : my_adds) adds[n] = good;
  }

  uint16_t port_;
  std::string token_, prefix_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
};

// Event: a step of the restarts, for placing the failures in time.
struct Event {
  double at_ms;
  std::string what;
};

// Row: one scenario's figures.
struct Row {
  std::string scenario;
  long sent_reads = 0, failed_reads = 0, sent_adds = 0, failed_adds = 0, adds_ok = 0;
  long stored = 0, twice = 0, stored_without_200 = 0, refused = 0;
  double seconds = 0;
};

// Tally fills the row from the load and the names stored (name -> times).
Row Tally(std::string scenario, const Load& load, const std::map<std::string, long>& stored,
          double seconds) {
  Row row;
  row.scenario = std::move(scenario);
  row.sent_reads = load.sent[kViewKind] + load.sent[kRatingKind];
  row.failed_reads = row.sent_reads - load.ok[kViewKind] - load.ok[kRatingKind];
  row.sent_adds = load.sent[kAddKind];
  row.failed_adds = row.sent_adds - load.ok[kAddKind];
  row.adds_ok = load.ok[kAddKind];
  row.refused = load.refused;
  row.seconds = seconds;
  for (const auto& [name, times] : stored) {
    row.stored += 1;
    if (times > 1) row.twice += 1;
    auto it = load.adds.find(name);
    if (it == load.adds.end() || !it->second) row.stored_without_200 += 1;
  }
  return row;
}

const char* KindName(Kind k) {
  switch (k) {
    case kViewKind:
      return "view";
    case kRatingKind:
      return "rating";
    case kAddKind:
      return "add";
  }
  return "?";
}

// Explain prints each failure beside the restart step before it.
void Explain(const std::string& scenario, const Load& load, const std::vector<Event>& events) {
  if (load.failures.empty()) return;
  std::vector<Failure> f = load.failures;
  std::sort(f.begin(), f.end(),
            [](const Failure& a, const Failure& b) { return a.at_ms < b.at_ms; });
  std::printf("\n%s: %zu failure(s), each after the last restart step before it:\n",
              scenario.c_str(), f.size());
  size_t shown = 0;
  for (const Failure& x : f) {
    if (++shown > 40) {
      std::printf("  ... %zu more\n", f.size() - 40);
      break;
    }
    const Event* before = nullptr;
    for (const Event& e : events) {
      if (e.at_ms <= x.at_ms) before = &e;
    }
    std::printf("  %9.1f ms  %-6s %s on a %s connection; %.1f ms after %s\n", x.at_ms,
                KindName(x.kind),
                x.status == 0 ? "connection closed, no reply"
                              : ("status " + std::to_string(x.status)).c_str(),
                x.reused ? "reused" : "new", before ? x.at_ms - before->at_ms : x.at_ms,
                before ? before->what.c_str() : "the start");
  }
}

std::string Login(uint16_t port) {
  const Reply r = Once(port, Request("POST", "/export2/login.php", "",
                                     std::string("login=student&password=") + kPassword));
  const std::string token = JsonText(r.body, "jwt");
  if (r.status != 200 || token.empty()) Die("login failed: " + r.body);
  return token;
}

// Check sends each kind of request once, so that a load of failures from a wrong request
// shows before the run.
void Check(uint16_t port, const std::string& token) {
  const std::string add = "act=add&name=check&desc=r&date=2025-01-15&type=3&img=r.pdf";
  for (const std::string& req :
       {Request("GET", kView, token, ""), Request("POST", "/export/get-students.php", token, ""),
        Request("POST", "/export/set-doc.php", token, add)}) {
    const Reply r = Once(port, req);
    if (r.status != 200) Die("request refused (" + std::to_string(r.status) + "): " + r.body);
  }
}

// StoredInDatabase counts the names with `prefix` among the documents in PostgreSQL.
std::map<std::string, long> StoredInDatabase(const std::string& url, const std::string& prefix) {
  PGconn* c = PQconnectdb(url.c_str());
  const std::string like = prefix + "-%";
  const char* params[] = {like.c_str()};
  PGresult* r =
      PQexecParams(c, "SELECT name, count(*) FROM user_docs WHERE name LIKE $1 GROUP BY name", 1,
                   nullptr, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(std::string("count: ") + PQerrorMessage(c));
  std::map<std::string, long> out;
  for (int i = 0; i < PQntuples(r); ++i) out[PQgetvalue(r, i, 0)] = std::atol(PQgetvalue(r, i, 1));
  PQclear(r);
  PQfinish(c);
  return out;
}

std::map<std::string, long> StoredInFile(const std::string& path, const std::string& prefix) {
  const std::string text = ReadText(path);
  meritbook::models::Result<meritbook::models::DataStore> d =
      meritbook::models::ParseDataFile(text);
  if (!d) Die("cannot read " + path + ": " + d.error().message);
  std::map<std::string, long> out;
  for (const meritbook::models::UserDoc& doc : *d->UserDocs) {
    if (doc.Name.starts_with(prefix + "-")) out[doc.Name] += 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int restarts = argc > 1 ? std::atoi(argv[1]) : 3;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  if (restarts <= 0 || clients <= 0) {
    std::fprintf(stderr, "usage: rolling_bench [restarts] [clients]\n");
    return 2;
  }
  const std::string source = MERITBOOK_SOURCE_DIR;
  std::snprintf(g_script, sizeof g_script, "%s/scripts/test-postgres.sh", source.c_str());
  if (!fs::exists("/usr/sbin/nginx"))
    Die("nginx is missing (WITH_BENCH=1 scripts/install-deps.sh)");
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  std::string tmpl = "/tmp/meritbook-rolling-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::string work = tmpl;
  ::chmod(work.c_str(), 0755);  // the cluster's owner, postgres, must reach its directory
  std::vector<Row> rows;

  // ---- 1: two instances on PostgreSQL behind nginx ----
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
  Instance a{"instance A", work + "/proxied/a", pg_storage, kDrainDelay};
  Instance b{"instance B", work + "/proxied/b", pg_storage, kDrainDelay};
  a.Configure();
  b.Configure();
  Log("starting instances A and B on PostgreSQL and nginx in front");
  a.Start();  // alone first: it makes the schema and the demo dataset
  b.Start();
  Nginx nginx{work + "/nginx"};
  nginx.Start(a.port, b.port);
  {
    const std::string token = Login(nginx.port);
    Check(nginx.port, token);
    Log("load: " + std::to_string(clients) + " clients through nginx; " + std::to_string(restarts) +
        " restarts of each instance in turn");
    const auto began = Clock::now();
    Load load(nginx.port, token, "proxied", clients);
    std::vector<Event> events;
    std::this_thread::sleep_for(2s);
    for (int round = 1; round <= restarts; ++round) {
      for (Instance* inst : {&a, &b}) {
        const std::string n = inst->name + " (restart " + std::to_string(round) + ")";
        events.push_back({load.Now(), "SIGTERM to " + n});
        inst->Stop();
        events.push_back({load.Now(), "the exit of " + n});
        inst->Start();
        events.push_back({load.Now(), "\"/ready\" 200 from " + n});
        // nginx takes an instance it saw fail back only after fail_timeout; the next
        // instance's drain delay (not shorter) covers that, so a second of load will do.
        std::this_thread::sleep_for(1s);
      }
    }
    load.Finish();
    const double seconds = Ms(Clock::now() - began) / 1000;
    nginx.Stop();
    a.Stop();
    b.Stop();
    rows.push_back(
        Tally("nginx, 2 instances, PostgreSQL", load, StoredInDatabase(url, "proxied"), seconds));
    Explain("nginx, 2 instances", load, events);
    // What nginx says about each reply it could not get from an instance.
    std::istringstream log(ReadText(nginx.dir + "/logs/error.log"));
    int shown = 0, refused = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("upstream") == std::string::npos) continue;
      // A refused connection is tried on the other instance.
      if (line.find("connect() failed") != std::string::npos) {
        ++refused;
        continue;
      }
      if (shown++ == 0) std::printf("\nnginx's error log on its upstreams:\n");
      if (shown <= 20) std::printf("  %s\n", line.substr(line.find('*')).c_str());
    }
    std::printf("\nnginx: %d connection(s) to an instance refused (each tried on the other)\n",
                refused);
  }
  StopCluster();

  // ---- 2: one instance on the file store, on a socket held here ----
  {
    const int listener = meritbook::test_support::ListeningSocket(SOMAXCONN);
    if (listener < 0) Die("cannot make a listening socket");
    Instance s{"instance S",
               work + "/socket/s",
               "storage:\n  data_dir: \"" + work + "/socket/s/data\"\n",
               0,
               listener,
               meritbook::test_support::SocketPort(listener)};
    s.Configure();
    Log("starting one instance on the file store, on a socket held here");
    s.Start();
    const std::string token = Login(s.port);
    Check(s.port, token);
    Log("load: " + std::to_string(clients) + " clients on the socket; " + std::to_string(restarts) +
        " restarts");
    const auto began = Clock::now();
    Load load(s.port, token, "socket", clients);
    std::vector<Event> events;
    std::this_thread::sleep_for(2s);
    for (int round = 1; round <= restarts; ++round) {
      const std::string n = s.name + " (restart " + std::to_string(round) + ")";
      events.push_back({load.Now(), "SIGTERM to " + n});
      s.Stop();
      events.push_back({load.Now(), "the exit of " + n});
      s.Start();
      events.push_back({load.Now(), "\"/ready\" 200 from " + n});
      std::this_thread::sleep_for(2s);
    }
    load.Finish();
    const double seconds = Ms(Clock::now() - began) / 1000;
    s.Stop();
    ::close(listener);
    rows.push_back(Tally("passed socket, 1 instance, file", load,
                         StoredInFile(work + "/socket/s/data/data.json", "socket"), seconds));
    Explain("passed socket, 1 instance", load, events);
  }
  fs::remove_all(work);

  char load_avg[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(load_avg, sizeof load_avg, f) == nullptr) std::strcpy(load_avg, "?");
    std::fclose(f);
    if (char* nl = std::strchr(load_avg, '\n')) *nl = '\0';
  }
  std::printf(
      "\nrolling_bench: %d clients (kept-alive, no pause: portfolio view, rating list, add in "
      "turn), %d restarts of each instance; drain_delay %d s behind nginx, 0 on the passed "
      "socket; load average at the end %s\n\n",
      clients, restarts, kDrainDelay, load_avg);
  std::printf("| %-32s | %5s | %8s | %6s | %8s | %6s | %7s | %6s | %6s | %11s | %7s |\n",
              "scenario", "s", "reads", "failed", "adds", "failed", "add 200", "stored", "twice",
              "without 200", "refused");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "----------------------------------",
              "-------", "----------", "--------", "----------", "--------", "---------",
              "--------", "--------", "-------------", "---------");
  bool met = true;
  for (const Row& r : rows) {
    std::printf(
        "| %-32s | %5.1f | %8ld | %6ld | %8ld | %6ld | %7ld | %6ld | %6ld | %11ld | %7ld |\n",
        r.scenario.c_str(), r.seconds, r.sent_reads, r.failed_reads, r.sent_adds, r.failed_adds,
        r.adds_ok, r.stored, r.twice, r.stored_without_200, r.refused);
    met = met && r.failed_reads == 0 && r.failed_adds == 0 && r.twice == 0;
  }
  std::printf("\ntarget: failed 0 and stored twice 0: %s\n", met ? "met" : "NOT met");
  return 0;
}
