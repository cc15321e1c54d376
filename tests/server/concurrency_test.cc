// Concurrency through the real server: many requests in flight at once must neither lose nor
// duplicate changes, leave the data file consistent, and never hang. Every test runs under a
// watchdog, since a deadlock would otherwise hang the program (Stop waits for handlers).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/sessions.h"
#include "support/loopback_fixture.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
using test_support::Conn;
using test_support::Reply;

constexpr auto kWatchdog = 300s;  // generous: sanitizer builds fsync just as slowly but run slower

// Every client here shares one address, and hundreds are connected at once.
class ConcurrencyTest : public test_support::LoopbackTest {
 protected:
  void Configure(config::Config& cfg) override { cfg.server.max_connections_per_client = 0; }
};

// Counters above every id, and no id twice: what every dataset must satisfy.
void ExpectConsistent(const models::DataStore& d) {
  std::set<int64_t> ids;
  for (const models::UserDoc& doc : d.UserDocs.get()) {
    EXPECT_TRUE(ids.insert(doc.ID).second) << "document id " << doc.ID << " twice";
    EXPECT_LT(doc.ID, d.NextDocID);
  }
  ids.clear();
  for (const models::DocType& t : d.UserDocTypes.get()) {
    EXPECT_TRUE(ids.insert(t.ID).second) << "type id " << t.ID << " twice";
    EXPECT_LT(t.ID, d.NextTypeID);
  }
  ids.clear();
  for (const models::Faq& f : d.Faqs.get()) {
    EXPECT_TRUE(ids.insert(f.ID).second) << "faq id " << f.ID << " twice";
    EXPECT_LT(f.ID, d.NextFaqID);
  }
}

TEST_F(ConcurrencyTest, TwoHundredConcurrentAddsGetDistinctIdsAndAllArrive) {
  test_support::Watchdog watchdog(kWatchdog, "200 concurrent adds");
  constexpr int kAdds = 200;
  // Every request is on the wire before any reply is read: all 200 are in flight at once.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kAdds; ++i) {
    conns.push_back(Connect());
    const std::string vy_id = std::to_string(900001 + i % 3);
    ASSERT_TRUE(conns.back()->Send(test_support::FormPost(
        "/export/set-doc.php", Token(vy_id),
        "act=add&name=c" + std::to_string(i) + "&desc=d&date=2024-01-02&type=2")));
  }
  for (int i = 0; i < kAdds; ++i) {
    std::optional<Reply> r = conns[i]->Read();
    ASSERT_TRUE(r) << "no reply to add " << i;
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "{\"ok\":true,\"result\":\"success\"}\n");
  }

  models::Result<models::DataStore> d = test_support::ReadDataFile(DataPath());
  ASSERT_TRUE(d) << d.error().message;
  ExpectConsistent(*d);
  std::map<std::string, int64_t> added;  // name -> id
  for (const models::UserDoc& doc : d->UserDocs.get()) {
    if (doc.Name.starts_with("c")) {
      EXPECT_TRUE(added.emplace(doc.Name, doc.ID).second) << doc.Name << " twice";
    }
  }
  EXPECT_EQ(added.size(), size_t{kAdds});
  std::set<int64_t> ids;
  for (const auto& [name, id] : added) ids.insert(id);
  EXPECT_EQ(ids.size(), size_t{kAdds});
  // The ids are exactly the next 200 after the demo documents: none skipped, none reused.
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(*ids.rbegin() - *ids.begin() + 1, kAdds);
  EXPECT_EQ(d->NextDocID, *ids.rbegin() + 1);

  // Points were recomputed inside each change, none lost: the demo documents' points (types 1
  // and 2 for 900001, type 4 for 900002, none for 900003) plus 15 for each add of type 2, of
  // which the three students made 67, 67 and 66.
  const struct {
    const char* vy_id;
    int64_t points;
  } kPoints[] = {{"900001", 10 + 15 + 67 * 15}, {"900002", 12 + 67 * 15}, {"900003", 66 * 15}};
  for (const auto& p : kPoints) {
    auto u = d->Users.get().find(p.vy_id);
    ASSERT_NE(u, d->Users.get().end());
    EXPECT_EQ(u->second.Points, p.points) << p.vy_id;
  }
}

TEST_F(ConcurrencyTest, MixedTrafficWithSetupStorageLeavesAConsistentDataset) {
  test_support::Watchdog watchdog(kWatchdog, "mixed concurrent traffic");
  constexpr int kClients = 8;
  constexpr int kKinds = 7;  // a client sends the kinds of request in turn
  // setup-storage is sent once every client has made kRoundsBefore rounds, so it meets a busy
  // server however slowly the threads start; each client then makes kKinds rounds more after
  // its answer, so every kind of change is also sent late, by every client.
  constexpr int kRoundsBefore = 3;
  const std::string health = "/health?key=" + std::string(kHealthKey);

  // Changes sent after setup-storage had answered must be in the final file; those before it
  // may have been wiped by it.
  std::atomic<bool> installed{false};
  std::mutex mu;
  std::condition_variable warmed_up_cv;
  int warmed_up = 0;  // clients that made their kRoundsBefore rounds
  int requests = 0;
  std::vector<std::string> late_types, late_faqs, late_docs, late_sessions;
  std::vector<std::string> failures;

  // Catalogue changes need staff: the administrator's record comes with its first sign-in.
  const std::string admin_login = test_support::HttpRequest(
      "POST", "/export2/login.php", {}, "application/json", R"({"login":"admin","password":"pw"})");
  {
    auto r = Connect()->Roundtrip(admin_login);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply to the admin's sign-in");
  }
  const std::string admin = Token("700001");

  auto client = [&](int n) {
    auto conn = std::make_unique<Conn>(Port(), 60s);
    const std::string vy_id = std::to_string(900001 + n % 3);
    const std::string token = Token(vy_id);
    int late_rounds = 0;
    for (int i = 0; late_rounds < kKinds; ++i) {
      if (i == kRoundsBefore) {
        std::lock_guard lock(mu);
        ++warmed_up;
        warmed_up_cv.notify_one();
      }
      const std::string tag = std::to_string(n) + "-" + std::to_string(i);
      const bool after = installed.load();
      if (after) ++late_rounds;
      const int kind = (n + i) % kKinds;
      std::string req;
      switch (kind) {
        case 0:
          req = test_support::HttpRequest("POST", "/export2/login.php", {}, "application/json",
                                          n % 2 ? R"({"login":"tutor","password":"pw"})"
                                                : R"({"login":"admin","password":"pw"})");
          break;
        case 1:
          req = test_support::FormPost("/export/achTypesActions.php?action=create", admin,
                                       "group_num=1&value=2&name=t" + tag);
          break;
        case 2:
          req = test_support::FormPost("/export/faqsActions.php?action=create", admin,
                                       "order=1&name=q" + tag + "&value=a");
          break;
        case 3:
          req = test_support::HttpRequest("GET", health);
          break;
        case 4:
          req = test_support::FormPost("/export/set-doc.php", token, "act=add&type=1&name=d" + tag);
          break;
        case 5:
          req = test_support::FormPost("/export/set-portfolio.php", token, "link=generate");
          break;
        default:
          req = test_support::HttpRequest("GET", "/export/get-students.php?jtPageSize=5", token);
          break;
      }
      std::optional<Reply> r = conn->Roundtrip(req);
      // setup-storage puts back the demo dataset, which holds no staff records: like a user
      // would, the administrator signs in again and retries.
      for (int tries = 0; r && r->status == 403 && (kind == 1 || kind == 2) && tries < 5; ++tries) {
        conn->Roundtrip(admin_login);
        r = conn->Roundtrip(req);
      }
      std::lock_guard lock(mu);
      ++requests;
      if (!r) {
        failures.push_back("no reply to kind " + std::to_string(kind));
        conn = std::make_unique<Conn>(Port(), 60s);
        continue;
      }
      if (r->status != 200) {
        failures.push_back("kind " + std::to_string(kind) + ": " + std::to_string(r->status) + " " +
                           r->body);
        continue;
      }
      if (!after) continue;
      if (kind == 0) {
        if (auto jwt = test_support::JsonString(r->body, "jwt")) late_sessions.push_back(*jwt);
      } else if (kind == 1) {
        late_types.push_back("t" + tag);
      } else if (kind == 2) {
        late_faqs.push_back("q" + tag);
      } else if (kind == 4) {
        late_docs.push_back("d" + tag);
      }
    }
  };

  std::vector<std::thread> threads;
  for (int n = 0; n < kClients; ++n) threads.emplace_back(client, n);
  // Re-initialise the storage while the clients are busy.
  {
    std::unique_lock lock(mu);
    warmed_up_cv.wait(lock, [&] { return warmed_up == kClients; });
  }
  {
    Conn c(Port(), 60s);
    auto r = c.Roundtrip(
        test_support::HttpRequest("GET", "/setup-storage.php?key=" + std::string(kHealthKey)));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply to setup-storage");
    installed = true;
  }
  for (std::thread& t : threads) t.join();

  for (const std::string& f : failures) ADD_FAILURE() << f;
  std::printf("mixed: %d requests by %d clients, %zu changes sent after setup-storage\n", requests,
              kClients,
              late_types.size() + late_faqs.size() + late_docs.size() + late_sessions.size());
  // The race took place: every client sent each kind of change after setup-storage answered,
  // and had that change acknowledged.
  EXPECT_GE(late_types.size(), size_t{kClients});
  EXPECT_GE(late_faqs.size(), size_t{kClients});
  EXPECT_GE(late_docs.size(), size_t{kClients});
  EXPECT_GE(late_sessions.size(), size_t{kClients});
  models::Result<models::DataStore> d = test_support::ReadDataFile(DataPath());
  ASSERT_TRUE(d) << d.error().message;
  ExpectConsistent(*d);
  auto has = [](const auto& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.Name == name; });
  };
  for (const std::string& t : late_types) EXPECT_TRUE(has(d->UserDocTypes.get(), t)) << t;
  for (const std::string& f : late_faqs) EXPECT_TRUE(has(d->Faqs.get(), f)) << f;
  for (const std::string& doc : late_docs) EXPECT_TRUE(has(d->UserDocs.get(), doc)) << doc;
  for (const std::string& s : late_sessions) {
    EXPECT_TRUE(d->Sessions.get().count(auth::SessionKeyOf(s))) << s;
  }
  // The file and the server's cache agree: the server still answers from the same data.
  auto c = Connect();
  auto list = c->Roundtrip(test_support::HttpRequest(
      "GET", "/export/achTypesActions.php?action=list&jtPageSize=1000", Token()));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  for (const std::string& t : late_types) {
    EXPECT_NE(list->body.find("\"" + t + "\""), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace meritbook::server
