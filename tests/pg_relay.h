// pg_relay.h: a relay between PostgreSQL clients and a test server (test_postgres.h), on a
// Unix socket of its own, that can cut a connection at a chosen statement: to see what a
// client does when the network fails at that step of a transaction.
//
//   test_support::PgRelay relay(test_support::PostgresServer::Shared().dir());
//   auto db = storage::OpenPostgres({.url = relay.Url(tdb.name())});
//   relay.Arm({.statement = "COMMIT", .after = "FOR UPDATE", .cut = PgRelay::Cut::kDropAnswer});
//   ... the next COMMIT of a transaction that locked a row reaches the server, its answer
//   does not reach the client ...
//   EXPECT_TRUE(relay.fired());
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace meritbook::test_support {

class PgRelay {
 public:
  // How a connection is cut at the chosen statement.
  enum class Cut {
    kBefore,      // the statement never reaches the server; both sides are closed
    kDropAnswer,  // the statement reaches the server, which answers it; the answer is
                  // dropped and both sides are closed
    kHold,        // the statement never reaches the server; the client side is closed, the
                  // server side is left open (its transaction running) until Release
  };

  // Rule: where to cut. The first statement (of any connection) that is `statement`, or
  // starts with it when `prefix`, and that follows one containing `after` since the
  // connection's last BEGIN, is cut. A rule cuts once.
  struct Rule {
    std::string statement = {};
    bool prefix = false;
    std::string after = {};
    Cut cut = Cut::kBefore;
    bool then_refuse = false;  // from the cut on, refuse new connections (see Refuse)
  };

  explicit PgRelay(const std::string& server_dir)
      : server_path_(server_dir + "/.s.PGSQL.5432"), wake_(::eventfd(0, EFD_CLOEXEC)) {
    char tmpl[] = "/tmp/meritbook-relay-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    dir_ = tmpl;
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(dir_ + "/.s.PGSQL.5432");
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0) {
      ADD_FAILURE() << "relay listen: " << std::strerror(errno);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~PgRelay() {
    stop_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard g(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    Release();
    ::close(listen_);
    ::close(wake_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PgRelay(const PgRelay&) = delete;
  PgRelay& operator=(const PgRelay&) = delete;

  // Url: the connection string of database `dbname` through the relay.
  std::string Url(const std::string& dbname) const {
    return "host=" + dir_ + " user=postgres dbname=" + dbname;
  }

  void Arm(Rule rule) {
    std::lock_guard g(mu_);
    rule_ = std::move(rule);
    fired_ = false;
  }
  // fired: the armed rule has cut a connection.
  bool fired() const { return fired_; }

  // Refuse: while on, new connections are accepted and closed at once, as a database that
  // cannot be reached.
  void Refuse(bool on) { refusing_ = on; }

  // Release closes the server sides that kHold left open, which ends their transactions.
  void Release() {
    std::lock_guard g(mu_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  static sockaddr_un Address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static uint32_t Length(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }

  // Sql: the statement text of a client message: a simple query ('Q') or the parse of an
  // extended one ('P'); empty for any other message.
  static std::string Sql(char type, std::string_view body) {
    if (type == 'Q') return std::string(body.substr(0, body.find('\0')));
    if (type == 'P') {
      body.remove_prefix(std::min(body.size(), body.find('\0') + 1));  // the statement's name
      return std::string(body.substr(0, body.find('\0')));
    }
    return "";
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || stop_) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (refusing_) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = Address(server_path_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard g(mu_);
      threads_.emplace_back([this, client, server] { Pass(client, server); });
    }
  }

  // Matches: `sql` is the armed rule's statement, on a connection whose transaction so far
  // is `tx`. Takes the rule when it matches.
  std::optional<Rule> Matches(const std::string& sql, const std::string& tx) {
    std::lock_guard g(mu_);
    if (!rule_ || fired_) return std::nullopt;
    const bool same = rule_->prefix ? sql.starts_with(rule_->statement) : sql == rule_->statement;
    if (!same || (!rule_->after.empty() && tx.find(rule_->after) == std::string::npos)) {
      return std::nullopt;
    }
    fired_ = true;
    if (rule_->then_refuse) refusing_ = true;
    return std::exchange(rule_, std::nullopt);
  }

  // Pass forwards one connection both ways until either side closes or a rule cuts it.
  void Pass(int client, int server) {
    std::string in;         // from the client, not yet forwarded
    bool started = false;   // the untyped startup message has passed
    std::string tx;         // the statements since the last BEGIN
    bool to_sync = false;   // kDropAnswer: forwarding up to the Sync that ends the statement
    bool dropping = false;  // kDropAnswer: the client is gone; waiting for the answer
    char buf[65536];
    auto finish = [&] {
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
    };
    while (!stop_) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (stop_) break;
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || dropping) break;  // the server closed, or it answered the dropped one
        if (!SendAll(client, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
      if (client < 0 || fds[0].revents == 0) continue;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t used = 0;
      bool cut = false;
      while (!cut) {
        const size_t head = started ? 5 : 4;
        if (in.size() - used < head) break;
        const size_t len = Length(in.data() + used + (started ? 1 : 0)) + (started ? 1 : 0);
        if (in.size() - used < len) break;
        const char type = started ? in[used] : '\0';
        const std::string sql = Sql(type, std::string_view(in).substr(used + head, len - head));
        std::optional<Rule> rule;
        if (!sql.empty()) {
          if (sql.starts_with("BEGIN")) tx.clear();
          rule = Matches(sql, tx);
          tx += sql + "\n";
        }
        if (rule && rule->cut != Cut::kDropAnswer) {
          if (rule->cut == Cut::kHold) {
            std::lock_guard g(mu_);
            held_.push_back(std::exchange(server, -1));
          }
          cut = true;
          break;
        }
        if (rule) to_sync = true;
        if (!SendAll(server, std::string_view(in).substr(used, len))) {
          cut = true;
          break;
        }
        used += len;
        started = true;
        if (to_sync && (type == 'S' || type == 'Q')) {
          // Sent whole: the server now runs it and answers a client that is gone.
          ::close(std::exchange(client, -1));
          dropping = true;
          break;
        }
      }
      if (cut) break;
      in.erase(0, used);
    }
    finish();
  }

  std::string server_path_;
  std::string dir_;
  int wake_ = -1;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> fired_{false};
  std::mutex mu_;  // rule_, threads_, held_
  std::optional<Rule> rule_;
  std::vector<std::thread> threads_;
  std::vector<int> held_;
  std::thread acceptor_;
};

}  // namespace meritbook::test_support
