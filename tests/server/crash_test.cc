// Crash consistency of the real program: writers keep changing data over loopback while the
// server is killed with SIGKILL at random moments and restarted. After every kill the stored
// dataset (data.json, or the PostgreSQL database read back with -export-json) must read
// cleanly and hold every change that was answered 200 before the kill.
//
// The run lasts MERITBOOK_CRASH_SECONDS seconds (default 15); set it higher for a soak run.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/token.h"
#include "models/codec.h"
#include "models/records.h"
#include "portfolio/seed.h"
#include "storage/event_file.h"
#include "storage/postgres.h"
#include "storage/store.h"
#include "storage/store_internal.h"
#include "support/child_process.h"
#include "support/loopback_fixture.h"
#include "support/ports.h"
#include "support/testutil.h"
#include "test_postgres.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
using test_support::Conn;

constexpr int kWriters = 6;
constexpr int kMinRounds = 3;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

// Acks: the changes answered 200, as the writers recorded them.
struct Acks {
  std::mutex mu;
  std::vector<std::string> doc_names;                      // set-doc add
  std::vector<std::pair<std::string, std::string>> codes;  // set-portfolio generate: VyID, code
  std::vector<std::pair<int64_t, std::string>> types;      // type create: id, name
  std::vector<std::string> unexpected;                     // replies other than success

  size_t Total() {
    std::lock_guard lock(mu);
    return doc_names.size() + codes.size() + types.size();
  }
};

// Writer: one client thread cycling through the three kinds of change on a kept-alive
// connection, reconnecting whenever the server has gone away.
void Writer(int n, const std::atomic<uint16_t>& port, const std::atomic<bool>& stop, Acks& acks) {
  const std::string vy_id = std::to_string(900001 + n % 3);
  const std::string token =
      auth::TokenSigner(test_support::kTestSecret).IssueToken(vy_id, "student");
  // Catalogue changes need staff; the test signs the administrator in before any writer runs.
  const std::string admin =
      auth::TokenSigner(test_support::kTestSecret).IssueToken("700001", "admin");
  std::unique_ptr<Conn> conn;
  for (uint64_t seq = 0; !stop.load();) {
    if (!conn) {
      conn = std::make_unique<Conn>(port.load(), 30s);
      if (!conn->connected()) {
        conn.reset();
        std::this_thread::sleep_for(2ms);
        continue;
      }
    }
    const std::string name = "w" + std::to_string(n) + "-" + std::to_string(seq);
    const int kind = static_cast<int>(seq % 3);
    std::string request;
    if (kind == 0) {
      request = test_support::FormPost("/export/set-doc.php", token,
                                       "act=add&name=" + name + "&desc=d&date=2024-05-06&type=2");
    } else if (kind == 1) {
      request = test_support::FormPost("/export/set-portfolio.php", token, "link=generate");
    } else {
      request = test_support::FormPost("/export/achTypesActions.php?action=create", admin,
                                       "group_num=1&criteria_num=2&value=3&name=" + name);
    }
    std::optional<test_support::Reply> r = conn->Roundtrip(request);
    if (!r) {  // killed before or while answering: the change may or may not be there
      conn.reset();
      continue;
    }
    ++seq;
    std::lock_guard lock(acks.mu);
    if (r->status != 200) {
      acks.unexpected.push_back(std::to_string(r->status) + " " + r->body);
      continue;
    }
    if (kind == 0) {
      if (r->body == "{\"ok\":true,\"result\":\"success\"}\n") {
        acks.doc_names.push_back(name);
      } else {
        acks.unexpected.push_back(r->body);
      }
    } else if (kind == 1) {
      if (auto code = test_support::JsonString(r->body, "share_code")) {
        acks.codes.emplace_back(vy_id, *code);
      } else {
        acks.unexpected.push_back(r->body);
      }
    } else {
      simdjson::dom::parser parser;
      simdjson::dom::element doc;
      int64_t id = 0;
      std::string_view got;
      if (!parser.parse(r->body).get(doc) && !doc["Record"]["id"].get(id) &&
          !doc["Record"]["name"].get(got) && got == name) {
        acks.types.emplace_back(id, name);
      } else {
        acks.unexpected.push_back(r->body);
      }
    }
  }
}

// Storage: where the program keeps its data in a run, and how the test reads back what is
// stored while no server runs.
struct Storage {
  std::string config;  // the configuration's "storage:" section
  // Read gives the dataset as stored now (an empty one when nothing was stored yet), or why
  // it cannot be read.
  std::function<models::Result<models::DataStore>()> read;
  // Leftovers checks what the run left beside the dataset once the last server is gone.
  std::function<void()> leftovers;
  // Open opens the storage in this process, once no server runs, to read the audit trail as
  // the program reads it.
  std::function<std::unique_ptr<storage::Store>()> open;
};

// FileStorage keeps the data in data.json under `data_dir`, which holds `initial` at the
// start (no file when empty).
Storage FileStorage(const std::string& data_dir, const std::string& initial) {
  const std::string data_path = data_dir + "/data.json";
  if (!initial.empty()) {
    std::filesystem::create_directories(data_dir);
    test_support::WriteFile(data_path, initial);
  }
  return {
      .config = "storage:\n  data_dir: \"" + data_dir + "\"\n",
      .read = [data_path]() -> models::Result<models::DataStore> {
        std::error_code ec;
        // A kill before the first save leaves no file at all (a slow sanitizer build may not
        // have served a single request yet): fine as long as nothing was acknowledged.
        if (!std::filesystem::exists(data_path, ec)) return models::DataStore{};
        return test_support::ReadDataFile(data_path);
      },
      .leftovers =
          [data_dir] {
            // The data directory holds no kept copy of an unreadable data file. A kill may
            // leave a save's temporary file or its write probe, which the next save replaces,
            // and the session journal beside data.json, or the one being begun.
            std::error_code dir_ec;  // no directory yet when no change was ever saved
            for (const auto& e : std::filesystem::directory_iterator(data_dir, dir_ec)) {
              std::string name = e.path().filename().string();
              EXPECT_TRUE(name == "data.json" || name == "data.json.tmp" ||
                          name == storage::kProbeFileName || name == "sessions.journal" ||
                          name == "sessions.journal.tmp" || name == storage::kEventFileName)
                  << "unexpected file " << name;
            }
          },
      .open = [data_dir] { return std::make_unique<storage::Store>(data_dir); },
  };
}

// PostgresStorage keeps the data in the database `url`; the test reads it back as the
// operator would, with the program's -export-json into `dir`.
Storage PostgresStorage(const std::string& dir, const std::string& url) {
  const std::string section = "storage:\n  backend: postgres\n  data_dir: \"" + dir +
                              "/data\"\n  postgres:\n    url: \"" + url + "\"\n";
  test_support::WriteFile(dir + "/export.yaml", section);
  return {
      .config = section,
      .read = [dir]() -> models::Result<models::DataStore> {
        const std::string out = dir + "/export.json";
        const std::string cmd = test_support::ProgramBinary() + " -config " + dir +
                                "/export.yaml -export-json " + out + " 2>" + dir + "/export.err";
        const int status = std::system(cmd.c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          return models::Fail(models::Error::Internal("-export-json failed: " +
                                                      test_support::ReadFile(dir + "/export.err")));
        }
        return test_support::ReadDataFile(out);
      },
      .leftovers = nullptr,
      .open =
          [dir, url] {
            return std::make_unique<storage::Store>(dir + "/check",
                                                    storage::OpenPostgres({.url = url}));
          },
  };
}

// Check compares the stored dataset with the acknowledged changes; returns what is wrong, one
// line each (empty when all is well). `lost` counts acknowledged changes missing from it.
std::vector<std::string> Check(const Storage& storage, Acks& acks, size_t& lost) {
  std::vector<std::string> problems;
  models::Result<models::DataStore> d = storage.read();
  if (!d) return {"stored dataset unreadable: " + d.error().message};

  std::set<std::string> names;
  std::set<int64_t> doc_ids;
  for (const models::UserDoc& doc : d->UserDocs.get()) {
    names.insert(doc.Name);
    if (!doc_ids.insert(doc.ID).second)
      problems.push_back("duplicate document id " + std::to_string(doc.ID));
    if (doc.ID >= d->NextDocID)
      problems.push_back("document id " + std::to_string(doc.ID) + " not below next_doc_id");
  }
  std::map<int64_t, std::string> types;
  for (const models::DocType& t : d->UserDocTypes.get()) {
    if (!types.emplace(t.ID, t.Name).second)
      problems.push_back("duplicate type id " + std::to_string(t.ID));
    if (t.ID >= d->NextTypeID)
      problems.push_back("type id " + std::to_string(t.ID) + " not below next_type_id");
  }
  std::set<std::pair<std::string, std::string>> codes;
  for (const models::ExtRow& e : d->Ext.get()) {
    if (e.Type == "selfportfolio") codes.emplace(e.VyID, e.Code);
  }

  std::lock_guard lock(acks.mu);
  auto missing = [&](const std::string& what) {
    ++lost;
    if (problems.size() < 20) problems.push_back("acknowledged but missing: " + what);
  };
  for (const std::string& n : acks.doc_names) {
    if (!names.count(n)) missing("document " + n);
  }
  for (const auto& c : acks.codes) {
    if (!codes.count(c)) missing("share code " + c.second + " of " + c.first);
  }
  for (const auto& [id, name] : acks.types) {
    auto it = types.find(id);
    if (it == types.end() || it->second != name) missing("type " + std::to_string(id) + " " + name);
  }
  return problems;
}

// CheckEvents compares the audit trail with the acknowledged changes and the stored dataset:
// every acknowledged change has its event, and every event shown is of a change the dataset
// holds (an event whose change never landed is never shown). Returns what is wrong.
std::vector<std::string> CheckEvents(const Storage& storage, Acks& acks) {
  std::vector<std::string> problems;
  auto note = [&](const std::string& p) {
    if (problems.size() < 20) problems.push_back(p);
  };
  std::unique_ptr<storage::Store> store = storage.open();
  auto d = store->Load();
  if (!d) return {"stored dataset unreadable: " + d.error().message};
  auto page = store->Events({}, 0, INT64_MAX);
  if (!page) return {"audit trail unreadable: " + page.error().message};
  // Per kind of change: what was acknowledged, what the trail shows, what the dataset holds.
  struct Kind {
    const char* name;
    std::set<std::string> acked = {}, shown = {}, stored = {};
  };
  Kind docs{"document"}, codes{"share code"}, types{"type"};
  for (const models::Event& e : page->events) {
    if (e.Action == "document.add") {
      for (const models::EventChange& c : e.Changes) {
        if (c.Field == "name" && c.New) docs.shown.insert(*c.New);
      }
    } else if (e.Action == "share_code.create") {
      codes.shown.insert(e.ObjectID);
    } else if (e.Action == "type.create") {
      types.shown.insert(e.ObjectID);
    }
  }
  for (const models::UserDoc& doc : (*d)->UserDocs.get()) docs.stored.insert(doc.Name);
  for (const models::ExtRow& e : (*d)->Ext.get()) codes.stored.insert(e.Code);
  for (const models::DocType& t : (*d)->UserDocTypes.get()) {
    types.stored.insert(std::to_string(t.ID));
  }
  {
    std::lock_guard lock(acks.mu);
    docs.acked.insert(acks.doc_names.begin(), acks.doc_names.end());
    for (const auto& c : acks.codes) codes.acked.insert(c.second);
    for (const auto& t : acks.types) types.acked.insert(std::to_string(t.first));
  }
  for (const Kind* k : {&docs, &codes, &types}) {
    for (const std::string& x : k->acked) {
      if (!k->shown.contains(x))
        note(std::string("acknowledged without its event: ") + k->name + " " + x);
    }
    for (const std::string& x : k->shown) {
      if (!k->stored.contains(x)) {
        note(std::string("event shown of a change never stored: ") + k->name + " " + x);
      }
    }
  }
  std::printf("crash: %lld events shown\n", static_cast<long long>(page->total));
  return problems;
}

// ManyChunksDataFile is the demo dataset with `docs` more documents: enough for the
// document list to span several chunks, so that saves write kept renderings of most of it.
std::string ManyChunksDataFile(int docs) {
  models::DataStore d = portfolio::SeedData();
  for (int i = 0; i < docs; ++i) {
    d.UserDocs.mut().push_back({d.NextDocID++, std::to_string(1000000 + i % 500),
                                "document " + std::to_string(i), "", "2025-01-01", 1, "", 0});
  }
  return models::RenderDataFile(d);
}

// RunCrashRounds runs the writers against the real program keeping its data in `storage`,
// killing and restarting it; `dir` takes its configuration, log, uploads and static files.
void RunCrashRounds(const test_support::TempDir& dir, const Storage& storage) {
  const std::string binary = test_support::ProgramBinary();
  if (binary.empty()) GTEST_SKIP() << test_support::kNoProgramBinary;
  const auto budget = std::chrono::seconds(EnvInt("MERITBOOK_CRASH_SECONDS", 15));
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> run_ms(20, 400);

  const std::string config = dir / "config.yaml";
  const std::string log = dir / "server.log";
  uint16_t port = 0;
  auto write_config = [&] {
    port = test_support::FreePort();
    test_support::WriteFile(config, "listen: \"127.0.0.1:" + std::to_string(port) +
                                        "\"\n"
                                        "token_secret: \"" +
                                        test_support::kTestSecret +
                                        "\"\n"
                                        "demo_password: \"pw\"\n" +
                                        storage.config + "uploads:\n  base_dir: \"" +
                                        dir / "uploads" + "\"\nstatic_dir: \"" + dir / "static" +
                                        "\"\n");
  };
  write_config();
  test_support::ServerProcess child;
  auto start = [&] {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (child.Start(binary, config, log, port)) return true;
      write_config();  // most likely the port was taken meanwhile
    }
    return false;
  };

  Acks acks;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(start()) << test_support::ReadFile(log);
  {
    Conn c(port, 30s);
    auto r =
        c.Roundtrip(test_support::HttpRequest("POST", "/export2/login.php", {}, "application/json",
                                              R"({"login":"admin","password":"pw"})"));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply to the admin's sign-in");
  }
  std::atomic<uint16_t> writer_port{port};  // changes only if a restart needed another port
  std::vector<std::thread> writers;
  auto join_writers = [&] {
    stop = true;
    for (std::thread& t : writers) {
      if (t.joinable()) t.join();
    }
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{join_writers};  // a failed ASSERT must not leave threads running
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] { Writer(i, writer_port, stop, acks); });
  }

  int rounds = 0;
  size_t lost = 0;
  std::vector<std::string> problems;
  const auto end = std::chrono::steady_clock::now() + budget;
  while (problems.empty() && (rounds < kMinRounds || std::chrono::steady_clock::now() < end)) {
    if (rounds > 0) {
      ASSERT_TRUE(start()) << "restart " << rounds << " failed:\n" << test_support::ReadFile(log);
      writer_port = port;
    } else {
      // A sanitizer build on a busy machine may take longer to load a large dataset than the
      // intervals between kills: the first round's clock starts once a change has been
      // acknowledged, so that every run has changes to check.
      const auto loaded_by = std::chrono::steady_clock::now() + 120s;
      while (acks.Total() == 0 && std::chrono::steady_clock::now() < loaded_by) {
        std::this_thread::sleep_for(10ms);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(rng)));
    child.Kill();
    ++rounds;
    // Between the kill and the restart nothing writes: every change acknowledged so far came
    // from a server that is gone, so the store must hold it now.
    problems = Check(storage, acks, lost);
  }
  join_writers();

  if (storage.leftovers) storage.leftovers();
  if (problems.empty()) problems = CheckEvents(storage, acks);
  // One last restart must serve the data as it was left.
  if (problems.empty()) {
    ASSERT_TRUE(start()) << test_support::ReadFile(log);
    Conn c(port, 30s);
    const std::string token =
        auth::TokenSigner(test_support::kTestSecret).IssueToken("900001", "student");
    auto r = c.Roundtrip(test_support::FormPost("/export/set-portfolio.php", token, "link=list"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    child.Kill();
  }

  size_t docs, codes, types, unexpected;
  {
    std::lock_guard lock(acks.mu);
    docs = acks.doc_names.size();
    codes = acks.codes.size();
    types = acks.types.size();
    unexpected = acks.unexpected.size();
    for (size_t i = 0; i < std::min<size_t>(unexpected, 5); ++i) {
      ADD_FAILURE() << "unexpected reply: " << acks.unexpected[i];
    }
  }
  std::printf(
      "crash: seed %u, %d SIGKILL rounds, %zu acknowledged changes (%zu documents, %zu share "
      "codes, %zu types), %zu lost, %zu unexpected replies\n",
      seed, rounds, docs + codes + types, docs, codes, types, lost, unexpected);
  for (const std::string& p : problems) ADD_FAILURE() << "after round " << rounds << ": " << p;
  // A sanitizer build of the program reports into its log; SIGKILL hides its exit status.
  const std::string server_log = test_support::ReadFile(log);
  if (size_t at = server_log.find("Sanitizer"); at != std::string::npos) {
    ADD_FAILURE() << "the server reported:\n" << server_log.substr(at > 200 ? at - 200 : 0, 4000);
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_GE(rounds, kMinRounds);
  EXPECT_GT(docs + codes + types, 0u) << "no change was ever acknowledged";
}

TEST(CrashTest, AcknowledgedChangesSurviveSigkill) {
  test_support::TempDir dir;
  RunCrashRounds(dir, FileStorage(dir / "data", ""));
}

TEST(CrashTest, AcknowledgedChangesSurviveSigkillOnALargerDataset) {
#ifdef __SANITIZE_THREAD__
  // Under ThreadSanitizer loading and first rendering this dataset outlasts the random
  // intervals between kills, so no change would ever be acknowledged.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  test_support::TempDir dir;
  RunCrashRounds(dir, FileStorage(dir / "data", ManyChunksDataFile(6000)));
}

// Instances keeping the data in PostgreSQL: a change is acknowledged once its transaction
// has committed, so a killed instance loses none of them either.
TEST(CrashTest, AcknowledgedChangesSurviveSigkillOnPostgres) {
  test_support::TestDatabase db;
  test_support::TempDir dir;
  RunCrashRounds(dir, PostgresStorage(dir.path(), db.url()));
}

}  // namespace
}  // namespace meritbook::server
