// A flood of sign-ins to a local account over real sockets: at most as many passwords are
// hashed at once as the hasher has slots, a bounded number wait, the rest are refused at
// once with 503, and other requests are answered meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/local_accounts.h"
#include "httpapi/api.h"
#include "support/loopback_fixture.h"

namespace meritbook::test_support {
namespace {

constexpr char kPassword[] = "correct horse battery";
constexpr int kLogins = 64;

class LoginFloodTest : public LoopbackTest {
 protected:
  // The guessing throttle lets only a few sign-ins of one name from one address be judged
  // at once (the others could all be wrong passwords); off here, the flood reaches the
  // hasher, as sign-ins of many people do.
  void Configure(config::Config& cfg) override { cfg.auth.login_attempts = 0; }

  void SetUp() override {
    LoopbackTest::SetUp();
    httpapi::API& api = srv_->api();
    auto hash = api.hasher().Hash(kPassword);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(api.accounts().Change([&](models::AccountMap& all) -> models::Status {
      all["ivanov"] = models::Account{.VyID = "123456",
                                      .Role = "student",
                                      .Fio = "Иванов Иван",
                                      .Hash = *hash,
                                      .Disabled = 0,
                                      .Created = "",
                                      .LastSignIn = ""};
      return models::Ok();
    }));
  }
};

TEST_F(LoginFloodTest, ManyLoginsAtOnceAreQueuedOrRefusedAndOthersAreServed) {
  Watchdog watchdog(std::chrono::seconds(120), "login flood");
  auth::PasswordHasher& hasher = srv_->api().hasher();
  // Every slot is held, so that no sign-in finishes until the test lets them: which are
  // queued and which refused no longer depends on how fast the machine hashes.
  std::vector<auth::PasswordHasher::Ticket> held;
  for (size_t i = 0; i < hasher.slots(); ++i) {
    std::optional<auth::PasswordHasher::Ticket> t = hasher.Acquire();
    ASSERT_TRUE(t);
    held.push_back(std::move(*t));
  }
  const std::string login =
      FormPost("/export2/login.php", "", std::string("login=ivanov&password=") + kPassword);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kLogins; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back()->Send(login));
  }
  // Those beyond the queue are refused without waiting for a slot.
  const size_t queued = hasher.queue();
  int busy = 0;
  std::vector<bool> answered(kLogins, false);
  while (busy < kLogins - static_cast<int>(queued)) {
    for (int i = 0; i < kLogins; ++i) {
      if (answered[i] || !conns[i]->WaitReadable(std::chrono::milliseconds(10))) continue;
      std::optional<Reply> r = conns[i]->Read();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 503) << r->body;
      EXPECT_EQ(r->Header("Retry-After"), "1");
      EXPECT_EQ(r->body, "{\"error\":\"" + std::string(auth::kHashingBusy) + "\"}\n");
      answered[i] = true;
      ++busy;
    }
  }
  while (hasher.Waiting() < queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The queued sign-ins hold workers; others are still answered, a demo sign-in included
  // (from another address: the flood holds all the connections one client may open).
  auto other = std::make_unique<Conn>(Port(), std::chrono::seconds(30), 0, "127.0.0.2");
  ASSERT_TRUE(other->connected());
  std::optional<Reply> r =
      other->Roundtrip(FormPost("/export2/login.php", "", "login=student&password=pw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  r = other->Roundtrip(HttpRequest("GET", "/health.php?key=hk", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;

  held.clear();
  for (int i = 0; i < kLogins; ++i) {
    if (answered[i]) continue;
    std::optional<Reply> reply = conns[i]->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_TRUE(JsonString(reply->body, "jwt")) << reply->body;
  }
  // Memory stays bounded: never more hashes at once than slots.
  EXPECT_LE(hasher.PeakRunning(), hasher.slots());
}

}  // namespace
}  // namespace meritbook::test_support
