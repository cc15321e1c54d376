// The PostgreSQL store against a real PostgreSQL server (tests/test_postgres.h): the exact
// data file through the tables and back, changes that write only their rows, several
// instances on one database, and the faults of a database that goes away.
#include "storage/postgres.h"
#include "storage/pg_connection.h"

#include <libpq-fe.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics.h"
#include "base/time_format.h"
#include "models/codec.h"
#include "pg_relay.h"
#include "portfolio/seed.h"
#include "storage/accounts.h"
#include "storage/store.h"
#include "storage/store_internal.h"
#include "support/dataset.h"
#include "support/testutil.h"
#include "test_postgres.h"

namespace meritbook::storage {
namespace {

using models::DataStore;
using test_support::TestDatabase;

std::shared_ptr<Database> Open(const std::string& url) {
  return OpenPostgres({.url = url,
                       .catch_up_interval = std::chrono::milliseconds(200),
                       .max_backoff = std::chrono::milliseconds(200)});
}

// Query runs one statement and gives its rows, each as its column texts.
std::vector<std::vector<std::string>> Query(const std::string& url, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  }
  for (int i = 0; i < PQntuples(r); ++i) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
  }
  PQclear(r);
  PQfinish(c);
  return rows;
}

// AddDoc appends one document of `vy_id`, its id from the counter.
models::Status AddDoc(Store& s, const std::string& vy_id, const std::string& name) {
  return s.Update([&](DataStore& d) -> models::Status {
    d.UserDocs.mut().push_back({d.NextDocID++, vy_id, name, "", "2024-01-01", 1, name + ".pdf", 0});
    return models::Ok();
  });
}

// Eventually waits, up to a generous deadline, for `done` to hold.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A data file with the corners of the file form: absent collections, a user kept under a
// key other than its id, texts left out when empty, ids repeated in a list, share codes with
// and without their optional members, control bytes and markup in texts.
DataStore Corners() {
  DataStore d;
  d.NextTypeID = 3;
  d.NextDocID = 7;
  d.NextFaqID = -1;
  d.UserDocTypes =
      std::vector<models::DocType>{{1, 1, 2, "Тип \"1\"\t<b>", 5, 0}, {1, 7, 0, "дубль", 0, 1}};
  models::UserMap users;
  users["900001"] = {"900001", "", "0", "0", "0", "0", "", "", "", "", "", "", 12, "1", "0", ""};
  users["alias"] = {"900002", "Имя\nс переводом строки\\",
                    "",       "",
                    "",       "",
                    "",       "",
                    "",       "",
                    "",       "&amp;",
                    -3,       "",
                    "",       ""};
  d.Users = std::move(users);
  d.UserDocs = std::vector<models::UserDoc>{{5, "900001", "a", "b", "2024-02-30", 1, "x.pdf", 0},
                                            {5, "900001", "a", "b", "", 99, "", 1}};
  d.Ext = std::vector<models::ExtRow>{
      {"900001", "selfportfolio", "900001", "0123456789ab", "", "", ""},
      {"900001", "selfportfolio", "900001", "ba9876543210", "2024-01-01T10:00:00+03:00",
       "2024-02-01T10:00:00+03:00", "комиссии"},
      {"1", "other", "", "", "", "", ""}};
  // Faqs and Sessions stay absent: the file writes them as null.
  return d;
}

TEST(PostgresStoreTest, DatasetsComeBackByteForByte) {
  TestDatabase tdb;
  auto db = Open(tdb.url());
  struct Case {
    const char* name;
    DataStore data;
  } cases[] = {{"demo", portfolio::SeedData()}, {"corners", Corners()}, {"empty", DataStore{}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = db->Replace(c.data);
    ASSERT_TRUE(written) << written.error().message;
    auto loaded = db->LoadAll();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->version, **written);
    EXPECT_EQ(models::RenderDataFile(loaded->data), models::RenderDataFile(c.data));
  }
}

// The audit trail's table: events of a change and of a change kept apart are counted as
// they come and as they go, searched by their columns, and trimmed by age.
TEST(PostgresStoreTest, EventsAreCountedSearchedAndTrimmed) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store store(dir / "data", Open(tdb.url()));
  ASSERT_TRUE(store.Load());
  models::AuditLog log({"1", "admin", "10.0.0.1"});
  ASSERT_TRUE(store.Update(
      [&](DataStore& d) {
        d.Faqs.mut().push_back({d.NextFaqID++, 1, "q", "a", 0});
        log.Add("faq.create", "faq", "1", "");
        log.Add("faq.create", "faq", "2", "900001");
        return models::Ok();
      },
      &log));
  models::AuditLog apart({"-", "meritbook -account", ""});
  apart.Add("account.add", "account", "ivanov", "900001");
  ASSERT_TRUE(store.Record(apart));
  EXPECT_EQ(Query(tdb.url(), "SELECT value FROM counters WHERE name = 'events'"),
            (std::vector<std::vector<std::string>>{{"3"}}));
  auto all = store.Events({}, 0, 2);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->total, 3);
  ASSERT_EQ(all->events.size(), 2u);
  EXPECT_EQ(all->events[0].Action, "account.add");
  EXPECT_GT(all->events[0].ID, all->events[1].ID);
  EventFilter owned;
  owned.user = "900001";
  auto mine = store.Events(owned, 0, 10);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->total, 2);
  const int64_t later =
      base::ParseRFC3339Millis(all->events[0].Time).value() + 1;  // after every event
  auto trimmed = store.TrimEvents(later);
  ASSERT_TRUE(trimmed) << trimmed.error().message;
  EXPECT_EQ(*trimmed, 3u);
  EXPECT_EQ(store.Events({}, 0, 10)->total, 0);
  EXPECT_EQ(*store.TrimEvents(later), 0u);
}

// A named statement is prepared once per connection: again on a new connection, and again
// when the pipeline that would have prepared it failed before reaching it.
TEST(PostgresStoreTest, NamedStatementsArePreparedOncePerConnection) {
  TestDatabase tdb;
  const Statement plus_one{"SELECT $1::int + 1", {"41"}, "plus_one"};
  auto prepared = [](Conn& c) {
    auto r = c.Exec("SELECT count(*) FROM pg_prepared_statements WHERE name = 'plus_one'");
    return r ? Value(r->get(), 0, 0) : r.error().message;
  };
  for (int connection = 0; connection < 2; ++connection) {
    auto c = Connect(tdb.url());
    ASSERT_TRUE(c) << c.error().message;
    const Statement twice[] = {plus_one, plus_one};
    for (int run = 0; run < 2; ++run) {
      auto r = c->Pipeline(twice);
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ(Value((*r)[1].get(), 0, 0), "42");
    }
    EXPECT_EQ(prepared(*c), "1");
  }
  auto c = Connect(tdb.url());
  ASSERT_TRUE(c);
  const Statement failing[] = {{"SELECT 1 / $1::int", {"0"}}, plus_one};
  EXPECT_FALSE(c->Pipeline(failing));
  EXPECT_EQ(prepared(*c), "0");
  auto r = c->Pipeline(std::span(&plus_one, 1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Value((*r)[0].get(), 0, 0), "42");
}

TEST(PostgresStoreTest, TablesHaveAColumnPerJsonKey) {
  TestDatabase tdb;
  auto db = Open(tdb.url());
  ASSERT_TRUE(db->Replace(portfolio::SeedData()));
  auto columns = [&](const char* table) {
    std::vector<std::string> out;
    for (auto& row : Query(tdb.url(), std::string("SELECT column_name FROM "
                                                  "information_schema.columns WHERE "
                                                  "table_name = '") +
                                          table + "' ORDER BY ordinal_position")) {
      out.push_back(row[0]);
    }
    return out;
  };
  auto keys = [](auto columns_of, const char* key) {
    std::vector<std::string> out{key};
    for (const auto& c : columns_of) out.emplace_back(c.key);
    return out;
  };
  EXPECT_EQ(columns("users"), keys(models::ColumnsOf<models::User>(), "key"));
  EXPECT_EQ(columns("user_docs"), keys(models::ColumnsOf<models::UserDoc>(), "ord"));
  EXPECT_EQ(columns("user_doc_types"), keys(models::ColumnsOf<models::DocType>(), "ord"));
  EXPECT_EQ(columns("faqs"), keys(models::ColumnsOf<models::Faq>(), "ord"));
  EXPECT_EQ(columns("ext"), keys(models::ColumnsOf<models::ExtRow>(), "ord"));
  EXPECT_EQ(columns("sessions"), keys(models::ColumnsOf<models::Session>(), "token"));
  // Operators read it in SQL: a user's points, the documents in their order.
  EXPECT_EQ(Query(tdb.url(), "SELECT points FROM users WHERE vy_id = '900001'"),
            (std::vector<std::vector<std::string>>{
                {std::to_string(portfolio::SeedData().Users->at("900001").Points)}}));
}

TEST(PostgresStoreTest, AChangeWritesOnlyTheRowsItTouches) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store store(dir / "data", Open(tdb.url()));
  ASSERT_TRUE(store.Load());
  ASSERT_TRUE(store.Update([](DataStore& d) {
    for (int i = 0; i < 3000; ++i) {
      d.UserDocs.mut().push_back({d.NextDocID++, "900001", "n", "", "", 0, "", 0});
      d.Users.mut()["u" + std::to_string(i)].VyID = "u" + std::to_string(i);
    }
    return models::Ok();
  }));
  auto xmins = [&](const char* table, const char* key) {
    std::map<std::string, std::string> out;
    for (auto& row :
         Query(tdb.url(), std::string("SELECT ") + key + ", xmin::text FROM " + table)) {
      out[row[0]] = row[1];
    }
    return out;
  };
  auto changed = [](const std::map<std::string, std::string>& a,
                    const std::map<std::string, std::string>& b) {
    std::set<std::string> out;
    for (const auto& [k, v] : b) {
      auto it = a.find(k);
      if (it == a.end() || it->second != v) out.insert(k);
    }
    for (const auto& [k, v] : a) {
      if (!b.contains(k)) out.insert(k);
    }
    return out;
  };
  const auto docs0 = xmins("user_docs", "ord");
  const auto users0 = xmins("users", "key");
  const size_t edited = 1500;
  ASSERT_TRUE(store.Update([&](DataStore& d) {
    d.UserDocs.mut().Mutable(edited).Desc = "changed";
    d.Users.mut()["u1500"].Points = 7;
    d.Users.mut().erase("u17");
    d.Sessions.mut()["tok"] = models::Session{"u1", "u1"};
    return models::Ok();
  }));
  ASSERT_TRUE(AddDoc(store, "900001", "new"));
  const size_t count = store.Load().value()->UserDocs->size();
  EXPECT_EQ(changed(docs0, xmins("user_docs", "ord")),
            (std::set<std::string>{std::to_string(edited), std::to_string(count - 1)}));
  EXPECT_EQ(changed(users0, xmins("users", "key")), (std::set<std::string>{"u1500", "u17"}));
  // What is stored is what the instance serves.
  auto loaded = Open(tdb.url())->LoadAll();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(models::RenderDataFile(loaded->data), models::RenderDataFile(**store.Load()));
}

// Instances of the first schema write sessions with three columns while newer ones run: such
// rows read back as sessions of the older form, their bytes as they were.
TEST(PostgresStoreTest, SessionRowsOfTheFirstSchemaReadAsTheyWere) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store store(dir.path(), Open(tdb.url()));
  ASSERT_TRUE(store.Load());
  Query(tdb.url(),
        "INSERT INTO sessions (token, vy_id, login) VALUES ('legacy-token-1', '900002', 'petrov')");
  auto loaded = Open(tdb.url())->LoadAll();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->data.Sessions->at("legacy-token-1"), (models::Session{"900002", "petrov"}));
  const std::string file = models::RenderDataFile(loaded->data);
  EXPECT_NE(file.find("\"legacy-token-1\": {\n      \"vy_id\": \"900002\",\n      \"login\": "
                      "\"petrov\"\n    }"),
            std::string::npos)
      << file;
}

TEST(PostgresStoreTest, TwoInstancesSeeEachOtherAndLoseNoUpdate) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store a(dir / "a", Open(tdb.url()));
  Store b(dir / "b", Open(tdb.url()));
  ASSERT_TRUE(a.Load());
  ASSERT_TRUE(b.Load());

  ASSERT_TRUE(AddDoc(a, "900001", "from-a"));
  EXPECT_TRUE(Eventually([&] { return b.Load().value()->UserDocs->back().Name == "from-a"; }));

  // Adds on both at once: each instance's stale writes catch up and run again.
  constexpr int kEach = 40;
  std::vector<std::thread> writers;
  std::mutex mu;
  std::vector<std::string> failures;
  for (Store* s : {&a, &b}) {
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, s, t] {
        for (int i = 0; i < kEach / 2; ++i) {
          const std::string name =
              (s == &a ? "a" : "b") + std::to_string(t) + "-" + std::to_string(i);
          if (auto r = AddDoc(*s, "900002", name); !r) {
            std::lock_guard g(mu);
            failures.push_back(r.error().message);
          }
        }
      });
    }
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  const size_t want = portfolio::SeedData().UserDocs->size() + 1 + 2 * kEach;
  for (Store* s : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return s->Load().value()->UserDocs->size() == want; }));
    auto snap = *s->Load();
    std::set<int64_t> ids;
    for (const auto& d : *snap->UserDocs) ids.insert(d.ID);
    EXPECT_EQ(ids.size(), want) << "ids from the counter are unique";
    EXPECT_EQ(snap->NextDocID, *ids.rbegin() + 1);
  }
  EXPECT_EQ(models::RenderDataFile(**a.Load()), models::RenderDataFile(**b.Load()));
}

// A writer behind the database (another instance committed after what it read) catches up
// inside its turn on the version row, from what that same round trip read, and makes its
// change again on the result: the other's change is kept, ids stay unique, and the commit
// counts as one that was behind.
TEST(PostgresStoreTest, AWriterBehindCatchesUpWithinItsTurn) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store a(dir / "a", Open(tdb.url()));
  ASSERT_TRUE(a.Load());
  std::shared_ptr<Database> b = Open(tdb.url());
  auto read = b->LoadAll();
  ASSERT_TRUE(read);
  ASSERT_TRUE(AddDoc(a, "900001", "from-a"));

  const base::Metrics& m = base::ProcessMetrics();
  const uint64_t commits = m.database_commits.Value();
  const uint64_t behind = m.database_commits_behind.Value();
  auto add = [](const DataStore& d) {
    DataStore next = d;
    next.UserDocs.mut().push_back(
        {next.NextDocID++, "900002", "from-b", "", "2024-01-01", 1, "b.pdf", 0});
    return next;
  };
  const DataStore stale = add(read->data);
  DataStore rebased;
  int rebases = 0;
  auto v = b->Commit(read->data, &stale, read->version,
                     [&](const DataStore& current) {
                       ++rebases;
                       rebased = add(current);
                       return &rebased;
                     },
                     {});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, read->version + 2);
  EXPECT_EQ(rebases, 1);
  EXPECT_EQ(m.database_commits.Value(), commits + 1);
  EXPECT_EQ(m.database_commits_behind.Value(), behind + 1);
  EXPECT_EQ(
      Query(tdb.url(), "SELECT name, id FROM user_docs WHERE name LIKE 'from-_' ORDER BY ord"),
      (std::vector<std::vector<std::string>>{
          {"from-a", std::to_string(read->data.NextDocID)},
          {"from-b", std::to_string(read->data.NextDocID + 1)}}));
  auto loaded = b->LoadAll();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(models::RenderDataFile(loaded->data), models::RenderDataFile(rebased));

  // Up to date, the next commit writes at once.
  DataStore more = add(rebased);
  auto w = b->Commit(rebased, &more, *v,
                     [](const DataStore&) -> const DataStore* {
                       ADD_FAILURE() << "rebased although up to date";
                       return nullptr;
                     },
                     {});
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(*w, *v + 1);
  EXPECT_EQ(m.database_commits_behind.Value(), behind + 1);

  // With no change made beforehand, the change is made once, in the turn, on the dataset as
  // the database holds it then: behind (another instance's add first) and up to date.
  ASSERT_TRUE(AddDoc(a, "900001", "from-a-2"));
  std::vector<std::string> seen;
  int64_t at = *w;
  for (int i = 0; i < 2; ++i) {
    auto x = b->Commit(more, nullptr, at,
                       [&](const DataStore& current) {
                         seen.push_back(current.UserDocs->back().Name);
                         rebased = add(current);
                         return &rebased;
                       },
                       {});
    ASSERT_TRUE(x) << x.error().message;
    at = *x;
    more = rebased;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"from-a-2", "from-b"}));
  EXPECT_EQ(Query(tdb.url(), "SELECT count(*) FROM user_docs WHERE name LIKE 'from-%'"),
            (std::vector<std::vector<std::string>>{{"6"}}));
}

// With the background look for missed commits an hour apart, only the notification a commit
// sends brings it to another instance within the wait.
TEST(PostgresStoreTest, CommitsReachAnotherInstanceByTheirNotification) {
  TestDatabase tdb;
  test_support::TempDir dir;
  auto open_listening = [&] {
    return OpenPostgres({.url = tdb.url(), .catch_up_interval = std::chrono::hours(1)});
  };
  Store a(dir / "a", open_listening());
  Store b(dir / "b", open_listening());
  ASSERT_TRUE(a.Load());
  ASSERT_TRUE(b.Load());
  // The first change may also arrive by the look an instance takes once it listens; the
  // later ones come while it listens, by notification alone.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "notified-" + std::to_string(i);
    ASSERT_TRUE(AddDoc(a, "900001", name));
    EXPECT_TRUE(Eventually([&] { return b.Load().value()->UserDocs->back().Name == name; }));
  }
}

// A listening instance looks local accounts up in a copy; a change by another process (the
// command line) reaches it by notification, and one that notifies nobody (a direct UPDATE)
// by the copy's age.
TEST(PostgresStoreTest, AListeningInstanceSeesAccountChangesOfOtherProcesses) {
  TestDatabase tdb;
  test_support::TempDir dir;
  std::shared_ptr<Database> db = OpenPostgres({.url = tdb.url()});
  Store server(dir / "data", db);
  ASSERT_TRUE(server.Load());
  auto accounts = OpenDatabaseAccounts(db);
  auto command_line = OpenDatabaseAccounts(OpenPostgres({.url = tdb.url()}));
  ASSERT_TRUE(Eventually([&] { return db->AccountsSeen().has_value(); }));
  auto find = [&](const char* login) { return accounts->Find(login).value(); };
  ASSERT_EQ(find("local1"), std::nullopt);

  const uint64_t seen = *db->AccountsSeen();
  ASSERT_TRUE(command_line->Change([](models::AccountMap& all) -> models::Status {
    models::Account& a = all["local1"];
    a.VyID = "900001";
    a.Role = "student";
    a.Hash = "h1";
    return models::Ok();
  }));
  EXPECT_TRUE(Eventually([&] { return db->AccountsSeen() != seen; }));
  EXPECT_TRUE(Eventually([&] { return find("local1").has_value(); }));

  ASSERT_TRUE(command_line->Change([](models::AccountMap& all) -> models::Status {
    all["local1"].Disabled = 1;
    return models::Ok();
  }));
  EXPECT_TRUE(Eventually([&] { return find("local1")->Disabled == 1; }));

  Query(tdb.url(), "UPDATE accounts SET \"hash\" = 'h2' WHERE \"login\" = 'local1'");
  EXPECT_TRUE(Eventually([&] { return find("local1")->Hash == "h2"; }));

  // Not listening (stopped), it reads the table at every look-up.
  db->Unwatch();
  EXPECT_EQ(db->AccountsSeen(), std::nullopt);
  Query(tdb.url(), "DELETE FROM accounts");
  EXPECT_EQ(find("local1"), std::nullopt);
}

// DeafDatabase is a database whose instance never hears of others' commits: only its own
// writes can bring it up to date.
class DeafDatabase : public Database {
 public:
  explicit DeafDatabase(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  models::Result<Versioned> LoadAll() override { return db_->LoadAll(); }
  models::Result<int64_t> CatchUp(DataStore& d, int64_t version) override {
    return db_->CatchUp(d, version);
  }
  models::Result<int64_t> Commit(const DataStore& base, const DataStore* work, int64_t version,
                                 const Rebase& rebase,
                                 const std::vector<models::Event>& events) override {
    return db_->Commit(base, work, version, rebase, events);
  }
  models::Result<std::optional<int64_t>> Replace(const DataStore& d,
                                                 std::optional<int64_t> only_at) override {
    return db_->Replace(d, only_at);
  }
  models::Result<bool> IsEmpty() override { return db_->IsEmpty(); }
  models::StorageDiag Diag() override { return db_->Diag(); }
  void Watch(std::function<void()>) override {}
  void Unwatch() override {}
  models::Result<models::AccountMap> LoadAccounts(std::optional<std::string> login) override {
    return db_->LoadAccounts(std::move(login));
  }
  models::Status ChangeAccounts(
      const std::function<models::Status(models::AccountMap&)>& fn) override {
    return db_->ChangeAccounts(fn);
  }
  std::optional<uint64_t> AccountsSeen() override { return std::nullopt; }
  models::Status AddEvents(const std::vector<models::Event>& events) override {
    return db_->AddEvents(events);
  }
  models::Result<EventPage> Events(const EventFilter& f, int64_t start, int64_t count) override {
    return db_->Events(f, start, count);
  }
  models::Result<size_t> TrimEvents(int64_t before_ms) override {
    return db_->TrimEvents(before_ms);
  }

 private:
  std::shared_ptr<Database> db_;
};

// An instance that writes while certainly behind (another committed since it read, and it
// was never told) catches up as it writes: the other's change is kept, its own made on top
// of it with the next id, and its snapshot then holds both.
TEST(PostgresStoreTest, AnInstanceBehindCatchesUpWhenItWrites) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store a(dir / "a", Open(tdb.url()));
  Store b(dir / "b", std::make_shared<DeafDatabase>(Open(tdb.url())));
  ASSERT_TRUE(a.Load());
  ASSERT_TRUE(b.Load());
  const int64_t first_id = b.Load().value()->NextDocID;
  ASSERT_TRUE(AddDoc(a, "900001", "from-a"));
  ASSERT_NE(b.Load().value()->UserDocs->back().Name, "from-a") << "b heard of a's commit";

  const base::Metrics& m = base::ProcessMetrics();
  const uint64_t behind = m.database_commits_behind.Value();
  ASSERT_TRUE(AddDoc(b, "900002", "from-b"));
  EXPECT_EQ(m.database_commits_behind.Value(), behind + 1);
  EXPECT_EQ(
      Query(tdb.url(), "SELECT name, id FROM user_docs WHERE name LIKE 'from-_' ORDER BY ord"),
      (std::vector<std::vector<std::string>>{{"from-a", std::to_string(first_id)},
                                             {"from-b", std::to_string(first_id + 1)}}));
  Snapshot snap = *b.Load();
  ASSERT_GE(snap->UserDocs->size(), 2u);
  EXPECT_EQ((*snap->UserDocs)[snap->UserDocs->size() - 2].Name, "from-a");
  EXPECT_EQ(snap->UserDocs->back().Name, "from-b");
  EXPECT_EQ(snap->NextDocID, first_id + 2);

  // Up to date now, its next write is not behind.
  ASSERT_TRUE(AddDoc(b, "900002", "from-b-2"));
  EXPECT_EQ(m.database_commits_behind.Value(), behind + 1);
}

// While other instances write, the updates that queue while one waits for the writers' turn
// join it there: one commit carries them all.
TEST(PostgresStoreTest, UpdatesQueuedWhileWaitingForTheTurnJoinIt) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store a(dir / "a", Open(tdb.url()));
  Store b(dir / "b", Open(tdb.url()));
  ASSERT_TRUE(a.Load());
  ASSERT_TRUE(b.Load());
  // The writers' turn, held by a connection of the test's own.
  PGconn* holder = PQconnectdb(tdb.url().c_str());
  auto exec = [&](const char* sql) { PQclear(PQexec(holder, sql)); };
  auto hold = [&] {
    exec("BEGIN");
    exec("SELECT 1 FROM counters WHERE name = 'version' FOR UPDATE");
  };
  auto waiting = [&] {
    return std::stoi(Query(tdb.url(),
                           "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                           "current_database() AND wait_event_type = 'Lock'")[0][0]);
  };
  // First a's change and then b's wait for the turn, so that b finds a's commit ahead.
  hold();
  std::thread first([&] { EXPECT_TRUE(AddDoc(a, "900001", "a1")); });
  ASSERT_TRUE(Eventually([&] { return waiting() == 1; }));
  std::thread second([&] { EXPECT_TRUE(AddDoc(b, "900001", "b1")); });
  ASSERT_TRUE(Eventually([&] { return waiting() == 2; }));
  exec("COMMIT");
  first.join();
  second.join();

  const auto version = [&] {
    return Query(tdb.url(), "SELECT value FROM counters WHERE name = 'version'")[0][0];
  };
  const std::string before = version();
  hold();
  std::vector<std::thread> adds;
  adds.emplace_back([&] { EXPECT_TRUE(AddDoc(b, "900002", "joined-0")); });
  ASSERT_TRUE(Eventually([&] { return waiting() == 1; }));
  for (int i = 1; i < 4; ++i) {
    adds.emplace_back([&, i] { EXPECT_TRUE(AddDoc(b, "900002", "joined-" + std::to_string(i))); });
  }
  ASSERT_TRUE(Eventually([&] { return QueuedUpdates(b) == 4; }));
  exec("COMMIT");
  for (auto& t : adds) t.join();
  PQfinish(holder);
  EXPECT_EQ(std::stoll(version()), std::stoll(before) + 1) << "one commit for the four";
  EXPECT_EQ(Query(tdb.url(), "SELECT name FROM user_docs WHERE name LIKE 'joined-%' ORDER BY name"),
            (std::vector<std::vector<std::string>>{
                {"joined-0"}, {"joined-1"}, {"joined-2"}, {"joined-3"}}));
}

// Instances starting together on an empty database: the schema is made once, the demo
// dataset written once, and all of them serve the same data.
TEST(PostgresStoreTest, InstancesStartingTogetherMigrateAndSeedOnce) {
  TestDatabase tdb;
  test_support::TempDir dir;
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kInstances; ++i) {
    stores.push_back(std::make_unique<Store>(dir / std::to_string(i), Open(tdb.url())));
  }
  std::vector<std::thread> loaders;
  std::atomic<int> loaded{0};
  for (auto& s : stores) {
    loaders.emplace_back([&] {
      if (s->Load()) ++loaded;
    });
  }
  for (auto& t : loaders) t.join();
  EXPECT_EQ(loaded, kInstances);
  // Each migration once.
  std::vector<std::vector<std::string>> migrations;
  for (int v = 1; v <= kSchemaVersion; ++v) migrations.push_back({std::to_string(v)});
  EXPECT_EQ(Query(tdb.url(), "SELECT version FROM schema_migrations ORDER BY version"), migrations);
  EXPECT_EQ(Query(tdb.url(), "SELECT value FROM counters WHERE name = 'version'"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  for (auto& s : stores) {
    EXPECT_EQ(models::RenderDataFile(**s->Load()), models::RenderDataFile(portfolio::SeedData()));
  }
}

// The description of a database names host, port and database, and nothing else of the
// connection string.
TEST(DescribeDatabaseTest, NamesHostPortAndDatabaseOnly) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"host=/run/pg user=app password=S3CRET dbname=portfolio", "/run/pg/portfolio"},
      {"host=db.example port=6432 dbname=portfolio user=app", "db.example:6432/portfolio"},
      {"hostaddr=192.0.2.5 port=5433", "192.0.2.5:5433/(default)"},
      {"host=db.example hostaddr=192.0.2.5 dbname=x", "db.example/x"},
      {"postgresql://app:S3CRET@db.example:5434/portfolio?sslmode=require",
       "db.example:5434/portfolio"},
      {"postgresql:///portfolio", "localhost/portfolio"},
      {"", "localhost/(default)"},
      {"host='unterminated", "(unreadable connection string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(DescribeDatabase(c.url), c.want);
  }
}

TEST(MaskPasswordTest, HidesEveryPasswordWrittenInALogLine) {
  struct Case {
    const char* label;
    std::string url;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"URI", "", "connect postgresql://role:s3cret@db:5432/x failed",
       "connect postgresql://role:***@db:5432/x failed"},
      {"URI with a malformed escape", "", "postgresql://role:pa%zzss@db/x",
       "postgresql://role:***@db/x"},
      {"URI with a raw @ in the password", "", "postgres://role:p@ss@db/x",
       "postgres://role:***@db/x"},
      {"URI without a password", "", "postgresql://role@db/x", "postgresql://role@db/x"},
      {"URI without user info", "", "postgresql://db:5432/x", "postgresql://db:5432/x"},
      {"URI query", "", "postgresql://db/x?user=r&password=s3cret",
       "postgresql://db/x?user=r&password=***"},
      {"key=value", "", "host=db password=s3cret user=r", "host=db password=*** user=r"},
      {"key=value with blanks and capitals", "", "PASSWORD = s3cret user=r",
       "PASSWORD = *** user=r"},
      {"quoted", "", "host=db password='s e \\' c' user=r", "host=db password=*** user=r"},
      {"unterminated quote", "", "password='s e c", "password=***"},
      {"the word alone", "", "password authentication failed for user \"r\"",
       "password authentication failed for user \"r\""},
      // libpq quotes the offending token alone, without its context: the configured
      // password is known, as written and as decoded.
      {"malformed escape quoted alone", "postgresql://role:pa%zzss@db/x",
       "invalid percent-encoded token: \"pa%zzss\"", "invalid percent-encoded token: \"***\""},
      {"decoded password quoted alone", "postgresql://role:p%40ss@db/x", "saw p@ss and p%40ss",
       "saw *** and ***"},
      {"key=value password quoted alone", "host=db password='a b'", "token \"a b\"",
       "token \"***\""},
      {"nothing to hide", "host=db", "could not connect to server", "could not connect to server"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskPassword(c.text, c.url), c.want) << c.label;
  }
}

TEST(PostgresStoreTest, UnreachableDatabaseIsUnavailableUntilItAnswers) {
  test_support::TempDir dir;
  test_support::PostgresServer server = test_support::PostgresServer::Private();
  Store store(dir / "data", Open(server.Url("postgres")));
  auto load = store.Load();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().code, models::ErrorCode::kUnavailable);
  EXPECT_EQ(load.error().message, kDatabaseUnavailable);  // libpq's text names the socket
  auto update = AddDoc(store, "900001", "x");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().code, models::ErrorCode::kUnavailable);
  EXPECT_FALSE(store.Diag().OK);

  // The server comes up: the instance connects on its own and serves the demo dataset.
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Eventually([&] { return store.Load().has_value(); }));
  EXPECT_TRUE(AddDoc(store, "900001", "after"));
  EXPECT_TRUE(store.Diag().OK);
  server.Stop();
}

TEST(PostgresStoreTest, RestartedDatabaseLosesNothingAcknowledged) {
  test_support::TempDir dir;
  test_support::PostgresServer server = test_support::PostgresServer::Private();
  ASSERT_TRUE(server.Start());
  Store store(dir / "data", Open(server.Url("postgres")));
  ASSERT_TRUE(store.Load());
  std::vector<std::string> acknowledged;  // the writer's until it is joined
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string name = "doc" + std::to_string(i);
      if (AddDoc(store, "900001", name)) {
        acknowledged.push_back(name);
        ++count;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ASSERT_TRUE(Eventually([&] { return count >= 20; }));
  ASSERT_TRUE(server.Restart());
  const int after_restart = count;
  // Writes go on after the restart without the instance being told.
  EXPECT_TRUE(Eventually([&] { return count >= after_restart + 20; }));
  stop = true;
  writer.join();
  std::set<std::string> stored;
  for (auto& row : Query(server.Url("postgres"), "SELECT name FROM user_docs")) {
    stored.insert(row[0]);
  }
  for (const std::string& name : acknowledged) EXPECT_TRUE(stored.contains(name)) << name;
  server.Stop();
}

TEST(PostgresStoreTest, AFailedTransactionLeavesTheSnapshotAsItWas) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store store(dir / "data", Open(tdb.url()));
  ASSERT_TRUE(store.Load());
  const std::string before = models::RenderDataFile(**store.Load());
  Query(tdb.url(),
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'refused by a trigger'; END$$;"
        "CREATE TRIGGER refuse BEFORE INSERT ON user_docs FOR EACH ROW EXECUTE FUNCTION refuse()");
  ::testing::internal::CaptureStderr();
  auto s = AddDoc(store, "900001", "x");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s);
  // The server's text is for the log; callers get a fixed one.
  EXPECT_EQ(s.error(), models::Error::Internal(kDatabaseFailed));
  EXPECT_NE(log.find("refused by a trigger"), std::string::npos) << log;
  EXPECT_EQ(models::RenderDataFile(**store.Load()), before);

  // A text the database cannot hold is refused before anything is written.
  auto nul = store.Update([](DataStore& d) {
    d.Users.mut()["900001"].VyFio = std::string("a\0b", 3);
    return models::Ok();
  });
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, models::ErrorCode::kInvalidArgument);
  EXPECT_EQ(models::RenderDataFile(**store.Load()), before);
}

TEST(SqlStateCodeTest, TheStateDecidesTheCode) {
  using models::ErrorCode;
  struct Case {
    const char* state;
    ErrorCode want;
  };
  const Case cases[] = {
      {"08000", ErrorCode::kUnavailable},  // connection exception
      {"08006", ErrorCode::kUnavailable},  // connection failure
      {"08P01", ErrorCode::kUnavailable},  // protocol violation: the class decides
      {"57P01", ErrorCode::kUnavailable},  // admin shutdown
      {"57P02", ErrorCode::kUnavailable},  // crash shutdown
      {"57P03", ErrorCode::kUnavailable},  // cannot connect now
      {"53300", ErrorCode::kUnavailable},  // too many connections
      {"40001", ErrorCode::kAborted},      // serialization failure
      {"40P01", ErrorCode::kAborted},      // deadlock
      {"40000", ErrorCode::kInternal},     // a rollback of another kind
      {"40002", ErrorCode::kInternal},     // integrity constraint violation at commit
      {"53100", ErrorCode::kInternal},     // disk full: an operator's, not a retry's
      {"53200", ErrorCode::kInternal},     // out of memory
      {"57014", ErrorCode::kInternal},     // query canceled
      {"57P04", ErrorCode::kInternal},     // database dropped
      {"23505", ErrorCode::kInternal},     // unique violation
      {"42501", ErrorCode::kInternal},     // insufficient privilege
      {"P0001", ErrorCode::kInternal},     // raised by a function
      {"", ErrorCode::kInternal},          // libpq's own failure, no state
      {"08", ErrorCode::kInternal},        // not a state at all
      {"080000", ErrorCode::kInternal},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlStateCode(c.state), c.want) << "\"" << c.state << "\"";
}

// A commit the server undoes to settle a conflict runs once more in the same call: the
// change is stored once, under one new version. Other failures are not run again. The
// server raises the states itself, from a trigger on the version row that each run of a
// commit updates once; a sequence, which no rollback resets, counts the runs.
TEST(PostgresStoreTest, AConflictUndoneByTheServerIsRunOnceMore) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store store(dir / "data", Open(tdb.url()));
  ASSERT_TRUE(store.Load());
  Query(tdb.url(),
        "CREATE SEQUENCE runs; CREATE TABLE fault (state text, times bigint);"
        "INSERT INTO fault VALUES ('00000', 0);"
        "CREATE FUNCTION fault() RETURNS trigger LANGUAGE plpgsql AS $$DECLARE f fault; BEGIN "
        "SELECT * INTO f FROM fault; IF nextval('runs') <= f.times THEN "
        "RAISE EXCEPTION 'fault %', f.state USING ERRCODE = f.state; END IF; RETURN NEW; END$$;"
        "CREATE TRIGGER fault BEFORE UPDATE ON counters FOR EACH ROW "
        "WHEN (NEW.name = 'version') EXECUTE FUNCTION fault()");
  struct Case {
    const char* label;
    const char* state;
    int times;  // runs that fail
    bool stored;
    int runs;
  };
  const Case cases[] = {
      {"deadlock once", "40P01", 1, true, 2},
      {"serialization failure once", "40001", 1, true, 2},
      {"deadlock every time", "40P01", 9, false, 2},
      {"disk full", "53100", 9, false, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    Query(tdb.url(), std::string("ALTER SEQUENCE runs RESTART; UPDATE fault SET state = '") +
                         c.state + "', times = " + std::to_string(c.times));
    const std::string version =
        Query(tdb.url(), "SELECT value FROM counters WHERE name = 'version'")[0][0];
    const std::string name = "conflict" + std::to_string(n++);
    ::testing::internal::CaptureStderr();
    models::Status s = AddDoc(store, "900001", name);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Query(tdb.url(), "SELECT last_value FROM runs")[0][0], std::to_string(c.runs))
        << c.label;
    const auto stored =
        Query(tdb.url(), "SELECT count(*) FROM user_docs WHERE name = '" + name + "'");
    const auto now = Query(tdb.url(), "SELECT value FROM counters WHERE name = 'version'");
    if (c.stored) {
      EXPECT_TRUE(s) << c.label;
      EXPECT_EQ(stored[0][0], "1") << c.label;
      EXPECT_EQ(now[0][0], std::to_string(std::stoll(version) + 1)) << c.label;
    } else {
      ASSERT_FALSE(s) << c.label;
      EXPECT_EQ(s.error(), models::Error::Internal(kDatabaseFailed)) << c.label;
      EXPECT_EQ(stored[0][0], "0") << c.label;
      EXPECT_EQ(now[0][0], version) << c.label;
      EXPECT_NE(log.find(std::string("fault ") + c.state), std::string::npos) << log;
    }
  }
  // The instance's dataset agrees with the database's.
  Query(tdb.url(), "UPDATE fault SET times = 0");
  Store fresh(dir / "fresh", Open(tdb.url()));
  ASSERT_TRUE(fresh.Load());
  EXPECT_EQ(models::RenderDataFile(**store.Load()), models::RenderDataFile(**fresh.Load()));
}

// A schema newer than this program needs an operator: the instance answers at once, and
// never connects again to look, even once the database would serve it.
TEST(PostgresStoreTest, ASchemaNewerThanTheProgramIsNotTriedAgain) {
  TestDatabase tdb;
  test_support::TempDir dir;
  {
    Store store(dir / "data", Open(tdb.url()));
    ASSERT_TRUE(store.Load());
  }
  const std::string ahead = std::to_string(kSchemaVersion + 1);
  Query(tdb.url(), "INSERT INTO schema_migrations (version) VALUES (" + ahead + ")");
  auto db = OpenPostgres({.url = tdb.url(), .max_backoff = std::chrono::milliseconds(0)});
  Store store(dir / "data2", db);
  ::testing::internal::CaptureStderr();
  auto load = store.Load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(), models::Error::NeedsOperator(kDatabaseUnavailable));
  EXPECT_NE(log.find("schema v" + ahead + " is newer than this program's"), std::string::npos)
      << log;
  EXPECT_NE(log.find("needs an operator"), std::string::npos) << log;

  // Mended behind its back, the database would serve; the instance does not look again.
  Query(tdb.url(), "DELETE FROM schema_migrations WHERE version = " + ahead);
  for (int i = 0; i < 3; ++i) {
    ::testing::internal::CaptureStderr();
    auto again = store.Load();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // logged once, when found
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, models::ErrorCode::kNeedsOperator);
  }
  EXPECT_FALSE(AddDoc(store, "900001", "x"));
  EXPECT_FALSE(store.Diag().OK);
  // A restarted instance finds the mended database.
  Store restarted(dir / "data3", Open(tdb.url()));
  EXPECT_TRUE(restarted.Load());
}

// A schema the database refuses to set up needs an operator too, and is not tried again.
TEST(PostgresStoreTest, ARefusedSetupIsNotTriedAgain) {
  TestDatabase tdb;
  test_support::TempDir dir;
  // An object in the way of the first migration.
  Query(tdb.url(), "CREATE VIEW counters AS SELECT 1 AS x");
  auto db = OpenPostgres({.url = tdb.url(), .max_backoff = std::chrono::milliseconds(0)});
  Store store(dir / "data", db);
  ::testing::internal::CaptureStderr();
  auto load = store.Load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(), models::Error::NeedsOperator(kDatabaseUnavailable));
  EXPECT_NE(log.find("refuses the schema's setup"), std::string::npos) << log;
  Query(tdb.url(), "DROP VIEW counters");
  auto again = store.Load();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, models::ErrorCode::kNeedsOperator);
}

// Of changes committed together, the one whose text the database refuses gets the refusal
// alone; the others are stored.
TEST(PostgresStoreTest, ARefusedTextFailsOnlyItsOwnChangeInAGroup) {
  TestDatabase tdb;
  test_support::TempDir dir;
  Store store(dir / "data", Open(tdb.url()));
  ASSERT_TRUE(store.Load());
  // A first update holds the writers' turn until the other two have queued behind it, so
  // that they are committed as one group.
  std::atomic<bool> release{false};
  std::thread first([&] {
    (void)store.Update([&](DataStore&) {
      while (!release) std::this_thread::yield();
      return models::Ok();
    });
  });
  while (QueuedUpdates(store) < 1) std::this_thread::yield();
  models::Status bad, good;
  std::thread refused([&] {
    bad = store.Update([](DataStore& d) {
      d.Users.mut()["900001"].VyFio = std::string("a\0b", 3);
      return models::Ok();
    });
  });
  std::thread kept([&] { good = AddDoc(store, "900002", "kept"); });
  while (QueuedUpdates(store) < 3) std::this_thread::yield();
  release = true;
  for (std::thread* t : {&first, &refused, &kept}) t->join();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, models::ErrorCode::kInvalidArgument);
  EXPECT_TRUE(good) << good.error().message;
  auto loaded = Open(tdb.url())->LoadAll();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->data.UserDocs->back().Name, "kept");
  EXPECT_EQ(loaded->data.Users->at("900001").VyFio,
            portfolio::SeedData().Users->at("900001").VyFio);
}

// A connection cut at each step of a change's transaction, by a relay between the instance
// and the database: the change is answered success only when it is stored, kUnavailable
// (503, safe to retry) only when it certainly is not, and "outcome unknown" when that cannot
// be found out in time; it is never stored twice.
TEST(PostgresStoreTest, AChangeCutAtEachStepIsReportedAsItEnded) {
  using Cut = test_support::PgRelay::Cut;
  using models::ErrorCode;
  struct Case {
    const char* name;
    test_support::PgRelay::Rule rule;
    std::optional<ErrorCode> error;  // none: success
    int stored;                      // times the document is in the database afterwards
  } cases[] = {
      {"BEGIN on a connection that died while idle (tried again on a new one)",
       {.statement = "BEGIN"},
       std::nullopt,
       1},
      {"at the version row, which goes with BEGIN (tried again on a new one)",
       {.statement = "SELECT value, pg_current_xact_id()", .prefix = true},
       std::nullopt,
       1},
      {"while writing the rows",
       {.statement = "INSERT INTO user_docs", .prefix = true},
       ErrorCode::kUnavailable,
       0},
      {"COMMIT never reaches the database",
       {.statement = "COMMIT", .after = "FOR UPDATE"},
       ErrorCode::kUnavailable,
       0},
      {"COMMIT committed, its answer lost",
       {.statement = "COMMIT", .after = "FOR UPDATE", .cut = Cut::kDropAnswer},
       std::nullopt,
       1},
      {"COMMIT committed, its answer lost, the database unreachable past the outcome time",
       {.statement = "COMMIT", .after = "FOR UPDATE", .cut = Cut::kDropAnswer, .then_refuse = true},
       ErrorCode::kOutcomeUnknown,
       1},
      {"COMMIT held back, its transaction running past the outcome time",
       {.statement = "COMMIT", .after = "FOR UPDATE", .cut = Cut::kHold},
       ErrorCode::kOutcomeUnknown,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase tdb;
    test_support::TempDir dir;
    test_support::PgRelay relay(test_support::PostgresServer::Shared().dir());
    Store store(dir / "data", OpenPostgres({.url = relay.Url(tdb.name()),
                                            .catch_up_interval = std::chrono::milliseconds(200),
                                            .max_backoff = std::chrono::milliseconds(200),
                                            .outcome_timeout = std::chrono::seconds(1)}));
    ASSERT_TRUE(store.Load());
    const std::string before = models::RenderDataFile(**store.Load());
    relay.Arm(c.rule);
    auto s = AddDoc(store, "900001", "cut");
    EXPECT_TRUE(relay.fired());
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().code, *c.error) << s.error().message;
      if (*c.error == ErrorCode::kOutcomeUnknown) {
        EXPECT_EQ(s.error().message, "outcome unknown");
      }
      EXPECT_EQ(models::RenderDataFile(**store.Load()), before);
    } else {
      EXPECT_TRUE(s) << s.error().message;
      EXPECT_EQ(store.Load().value()->UserDocs->back().Name, "cut");
    }
    relay.Refuse(false);
    relay.Release();
    // Waiting for the version row waits for the cut transaction to end, either way.
    Query(tdb.url(), "SELECT value FROM counters WHERE name = 'version' FOR UPDATE");
    EXPECT_EQ(Query(tdb.url(), "SELECT count(*) FROM user_docs WHERE name = 'cut'"),
              (std::vector<std::vector<std::string>>{{std::to_string(c.stored)}}));
    // The instance goes on: its next change is stored (once its pause before reconnecting
    // has passed), and it serves what the database holds.
    ASSERT_TRUE(Eventually([&] { return AddDoc(store, "900001", "next").has_value(); }));
    auto loaded = Open(tdb.url())->LoadAll();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(Eventually([&] {
      return models::RenderDataFile(**store.Load()) == models::RenderDataFile(loaded->data);
    }));
  }
}

// The changes of several callers committed as one group share the outcome of its COMMIT.
TEST(PostgresStoreTest, AGroupWhoseCommitAnswerIsLostIsStoredOnceForAll) {
  TestDatabase tdb;
  test_support::TempDir dir;
  test_support::PgRelay relay(test_support::PostgresServer::Shared().dir());
  Store store(dir / "data", OpenPostgres({.url = relay.Url(tdb.name())}));
  ASSERT_TRUE(store.Load());
  // A first update holds the writers' turn until the others have queued behind it, so that
  // they are committed as one group.
  std::atomic<bool> release{false};
  std::thread first([&] {
    (void)store.Update([&](DataStore&) {
      while (!release) std::this_thread::yield();
      return models::Ok();
    });
  });
  while (QueuedUpdates(store) < 1) std::this_thread::yield();
  relay.Arm({.statement = "COMMIT",
             .after = "FOR UPDATE",
             .cut = test_support::PgRelay::Cut::kDropAnswer});
  constexpr int kGroup = 3;
  models::Status results[kGroup];
  std::vector<std::thread> adds;
  for (int i = 0; i < kGroup; ++i) {
    adds.emplace_back([&, i] { results[i] = AddDoc(store, "900002", "g" + std::to_string(i)); });
  }
  while (QueuedUpdates(store) < kGroup + 1) std::this_thread::yield();
  release = true;
  first.join();
  for (auto& t : adds) t.join();
  EXPECT_TRUE(relay.fired());
  for (const models::Status& r : results) EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(Query(tdb.url(), "SELECT name FROM user_docs WHERE name LIKE 'g_' ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"g0"}, {"g1"}, {"g2"}}));
}

// The command line moves the generated 20,000-user data file in and out unchanged, and
// refuses to import over data without -force.
TEST(PostgresStoreTest, ImportAndExportOfALargeDataFileRoundTrip) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "one thread throughout; under ThreadSanitizer it only takes minutes";
#endif
  const std::string binary = test_support::ProgramBinary();
  if (binary.empty()) GTEST_SKIP() << test_support::kNoProgramBinary;
  TestDatabase tdb;
  test_support::TempDir dir;
  const std::string original = models::RenderDataFile(test_support::GenerateDataset(20000, 200000));
  test_support::WriteFile(dir / "in.json", original);
  test_support::WriteFile(
      dir / "config.yaml",
      "storage:\n  backend: postgres\n  postgres:\n    url: \"" + tdb.url() + "\"\n");
  auto run = [&](const std::string& args) {
    const std::string cmd =
        binary + " -config " + (dir / "config.yaml") + " " + args + " 2>" + (dir / "err");
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(run("-import-json " + (dir / "in.json")), 0) << test_support::ReadFile(dir / "err");
  ASSERT_EQ(run("-export-json " + (dir / "out.json")), 0) << test_support::ReadFile(dir / "err");
  EXPECT_TRUE(test_support::ReadFile(dir / "out.json") == original) << "export differs from import";

  EXPECT_EQ(run("-import-json " + (dir / "in.json")), 1);
  EXPECT_NE(test_support::ReadFile(dir / "err").find("-force"), std::string::npos);
  EXPECT_EQ(run("-import-json " + (dir / "in.json") + " -force"), 0)
      << test_support::ReadFile(dir / "err");
}

}  // namespace
}  // namespace meritbook::storage
