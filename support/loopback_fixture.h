// loopback_fixture.h: what the socket-level server tests share beside the client
// (loopback_client.h): a fixture running the server in process on a loopback port, a deadlock
// watchdog, and checks on the data file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "auth/token.h"
#include "config/config.h"
#include "models/codec.h"
#include "server/server.h"
#include "support/loopback_client.h"
#include "support/testutil.h"

namespace meritbook::test_support {

inline constexpr char kTestSecret[] = "0123456789012345678901234567";

// JsonString returns the string member `key` of a JSON object reply, or nullopt.
inline std::optional<std::string> JsonString(const std::string& body, const char* key) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc)) return std::nullopt;
  std::string_view v;
  if (doc[key].get(v)) return std::nullopt;
  return std::string(v);
}

// Utf8Valid: a check of the data file independent of the writer's own sanitising.
inline bool Utf8Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// ReadDataFile reads and strictly parses a data file; the error text says what is wrong.
inline models::Result<models::DataStore> ReadDataFile(const std::string& path) {
  std::string bytes = ReadFile(path);
  if (bytes.empty()) {
    return models::Fail(models::Error::Internal("data file missing or empty: " + path));
  }
  if (!Utf8Valid(bytes)) {
    return models::Fail(models::Error::Internal("data file is not valid UTF-8: " + path));
  }
  return models::ParseDataFile(bytes);
}

// Watchdog aborts the test program when a test runs past `limit`: a deadlocked server
// would otherwise hang the test (and Stop would wait for it forever).
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not finish within %lld s (deadlock?)\n",
                     what_.c_str(), static_cast<long long>(limit.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// LoopbackTest: a fixture running the server in process on a loopback port, over a fresh
// temporary directory (data, uploads, static, and the spill directory as TMPDIR).
class LoopbackTest : public ::testing::Test {
 protected:
  static constexpr char kHealthKey[] = "hk";

  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
    std::filesystem::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);  // where spilled bodies go
    cfg_.listen = "127.0.0.1:0";
    cfg_.storage.data_dir = dir_ / "data";
    cfg_.uploads.base_dir = dir_ / "uploads";
    cfg_.static_dir = dir_ / "static";
    cfg_.token_secret = kTestSecret;
    cfg_.demo_password = "pw";
    cfg_.healthcheck_key = kHealthKey;
    Configure(cfg_);
    srv_ = std::make_unique<server::Server>(cfg_);
    ASSERT_TRUE(srv_->Start());
    ASSERT_NE(srv_->Port(), 0);
    ASSERT_TRUE(srv_->WaitReady(std::chrono::seconds(30)));
  }
  void TearDown() override {
    srv_->Stop();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Configure lets a fixture change the configuration before the server starts.
  virtual void Configure(config::Config&) {}

  uint16_t Port() const { return srv_->Port(); }
  std::unique_ptr<Conn> Connect() {
    auto c = std::make_unique<Conn>(Port());
    EXPECT_TRUE(c->connected());
    return c;
  }
  // Token: a signed token of a demo student (900001..900003).
  std::string Token(const std::string& vy_id = "900001") const {
    return auth::TokenSigner(kTestSecret).IssueToken(vy_id, "student");
  }
  std::string DataPath() const { return dir_ / "data/data.json"; }

  TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<server::Server> srv_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace meritbook::test_support
