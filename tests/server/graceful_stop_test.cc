// A graceful stop under load answers every request it runs: clients keep adding documents,
// each with a name of its own, on kept-alive connections with two requests in flight at a
// time, while the server is stopped and started again round after round. Every document
// stored must be one whose add the client saw answered 200, and every add answered 200 must
// be stored: a request run without its answer reaching the client would be sent again by a
// retrying client or proxy and stored twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/loopback_fixture.h"
#include "support/testutil.h"

namespace meritbook::server {
namespace {

using namespace std::chrono_literals;
using test_support::Conn;
using test_support::FormPost;

constexpr int kRounds = 20;
constexpr int kClients = 3;

std::string AddDocument(const std::string& token, const std::string& name) {
  return FormPost("/export/set-doc.php", token,
                  "act=add&name=" + name + "&desc=d&date=2024-05-06&type=2");
}

TEST(GracefulStopTest, EveryRequestRunIsAnsweredAcrossManyStops) {
  test_support::TempDir dir;
  config::Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.storage.data_dir = dir / "data";
  cfg.uploads.base_dir = dir / "uploads";
  cfg.static_dir = dir / "static";
  cfg.token_secret = test_support::kTestSecret;
  const std::string token =
      auth::TokenSigner(test_support::kTestSecret).IssueToken("900001", "student");

  std::mutex mu;
  std::set<std::string> acknowledged;
  std::mt19937 random(12345);
  int answered_close = 0;
  for (int round = 0; round < kRounds; ++round) {
    Server srv(cfg);
    ASSERT_TRUE(srv.Start());
    ASSERT_TRUE(srv.WaitReady(30s));
    const uint16_t port = srv.Port();
    std::atomic<int> sent{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::unique_ptr<Conn> conn;
        for (int seq = 0; seq < 1000; seq += 2) {
          if (!conn) {
            conn = std::make_unique<Conn>(port, 30s);
            if (!conn->connected()) return;  // the listener has closed
          }
          const std::string prefix = "r" + std::to_string(round) + "c" + std::to_string(c) + "n";
          const std::string names[2] = {prefix + std::to_string(seq),
                                        prefix + std::to_string(seq + 1)};
          // Both requests go out at once: the second is read while the first is served.
          if (!conn->Send(AddDocument(token, names[0]) + AddDocument(token, names[1]))) {
            conn.reset();
            continue;
          }
          sent += 2;
          for (const std::string& name : names) {
            auto r = conn->Read();
            if (!r) {
              conn.reset();
              break;
            }
            if (r->status == 200) {
              std::lock_guard lock(mu);
              acknowledged.insert(name);
            }
            if (r->Header("Connection") == "close") {
              std::lock_guard lock(mu);
              ++answered_close;
              conn.reset();
              break;
            }
          }
        }
      });
    }
    // Stop at some moment once adds are flowing.
    for (int i = 0; i < 2000 && sent < 4; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
    srv.StopGracefully(std::chrono::seconds(30));
    EXPECT_TRUE(srv.Wait());
    for (std::thread& t : clients) t.join();
  }

  auto d = test_support::ReadDataFile(dir / "data/data.json");
  ASSERT_TRUE(d) << d.error().message;
  std::set<std::string> stored;
  for (const models::UserDoc& doc : d->UserDocs.get()) {
    if (doc.Name.starts_with("r")) stored.insert(doc.Name);
  }
  for (const std::string& name : stored) {
    EXPECT_TRUE(acknowledged.contains(name)) << "stored without its answer: " << name;
  }
  for (const std::string& name : acknowledged) {
    EXPECT_TRUE(stored.contains(name)) << "answered 200 but not stored: " << name;
  }
  EXPECT_GT(acknowledged.size(), static_cast<size_t>(kRounds));
  EXPECT_GT(answered_close, 0) << "no stop met a request in flight";
}

}  // namespace
}  // namespace meritbook::server
