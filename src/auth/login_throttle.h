// login_throttle.h: slows down password guessing. Wrong passwords are counted per client
// address and login name, and per client address alone; past a threshold each further wrong
// password pauses the sign-ins it counts for, the pause doubling each time.
//
//   auth::LoginThrottle throttle(5);
//   auto attempt = throttle.Begin(request.client, login);
//   if (!attempt) { /* 429, Retry-After: attempt.error().count() */ }
//   if (!PasswordMatches(...)) { std::chrono::seconds pause = attempt->Failed(); ... }
//   else attempt->Succeeded();
//
// The rules, for a threshold of N wrong passwords (`attempts`):
// - A pair (address, login name) may fail N times; the N-th failure pauses the pair for 2 s,
//   each further one for twice the last pause, up to 15 minutes (2, 4, ..., 512, 900, 900
//   s). While a pair is paused its sign-ins are refused without looking at the password.
// - An address may fail 10 N times over all login names, with the same pauses after that.
// - A pair's failures are forgotten after 15 minutes without one, an address's after an
//   hour. Once a pause has been set they are remembered until an hour after the last pause
//   ends, so that waiting out a pause does not start the doubling over. A successful
//   sign-in forgets its pair's failures, not its address's: one known password must not
//   clear the way for guessing others.
// - Nothing is counted per login name alone: guessing from one address never keeps the
//   name's owner from signing in from another.
// With N = 5 the worst a guesser can do (login_throttle_test.cc simulates it) is, for one
// name, 4 tries each quarter hour for three quarters and then 5 + 8 more in the fourth as
// the pauses grow from 2 to 256 s: 25 in an hour, 20 beyond the first five; retrying as
// soon as allowed gets 5 + 11 in the first hour, then 4 an hour. One address gets at most
// 50 + 11 wrong passwords in an hour over all names. The first pause is 2 s rather than 1 s
// and an address forgets after an hour rather than 15 minutes for these bounds: with 1 s
// the one-name case reaches 26, and with 15 minutes an address could fail 49 times a
// quarter hour.
//
// Beyond the threshold only one sign-in of a pair or address is judged at a time, so a
// burst of parallel requests cannot slip past the count: the others wait for its verdict
// (judging takes microseconds), and are told to retry in a second should it take longer
// than `judge_wait`.
//
// The tables live in this process's memory: each instance counts the sign-ins it serves, and
// a restart forgets them. Each table holds at most `max_entries` entries (pairs and
// addresses apart); a new entry beyond that evicts the one touched longest ago, so a flood
// of names or addresses costs bounded memory. Login names count by their first
// kMaxLoginBytes bytes.
//
// Thread-safety: every method may be called from any thread; one mutex guards the tables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace meritbook::auth {

class LoginThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // kForgetAfter: a pair's failures are forgotten after this long without one, while it
  // has not been paused; an address's after kAddressForgetAfter.
  static constexpr std::chrono::seconds kForgetAfter{15 * 60};
  static constexpr std::chrono::seconds kAddressForgetAfter{60 * 60};
  // kFirstPause: the pause the threshold's failure starts; kMaxPause: the longest pause.
  static constexpr std::chrono::seconds kFirstPause{2};
  static constexpr std::chrono::seconds kMaxPause{15 * 60};
  // kPauseMemory: how long after its last pause ends a pair or address is remembered.
  static constexpr std::chrono::seconds kPauseMemory{60 * 60};
  // kAddressFactor: an address may fail this many times as often as a pair.
  static constexpr uint64_t kAddressFactor = 10;
  // kMaxLoginBytes: the bytes of a login name that tell names apart.
  static constexpr size_t kMaxLoginBytes = 64;
  static constexpr size_t kDefaultMaxEntries = 100'000;
  static constexpr std::chrono::milliseconds kDefaultJudgeWait{1000};

  // Attempt: one sign-in being judged. It counts as in progress until Failed or Succeeded is
  // called or it is destroyed (which records neither, as for a request that broke off).
  // Move-only; it must not outlive its throttle.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    // Failed counts a wrong password (or an unknown login name) and gives the pause this
    // failure starts: 0 s when it starts none.
    std::chrono::seconds Failed();
    // Succeeded forgets the pair's failures.
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string pair, std::string address)
        : throttle_(throttle), pair_(std::move(pair)), address_(std::move(address)) {}

    LoginThrottle* throttle_;  // null once judged, or when the throttle is off
    std::string pair_;
    std::string address_;
  };

  // LoginThrottle pauses after `attempts` wrong passwords of a pair (0 turns the throttle
  // off: every sign-in is judged). `clock` defaults to the steady clock; `judge_wait` is
  // real time, whatever the clock.
  explicit LoginThrottle(uint64_t attempts, Clock clock = {},
                         size_t max_entries = kDefaultMaxEntries,
                         std::chrono::milliseconds judge_wait = kDefaultJudgeWait);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Begin starts judging a sign-in of `login` from `client` (an address; may be empty), or
  // refuses it with the whole seconds (at least 1) after which it may be tried again: while
  // its pair or its address is paused, or when another of their sign-ins that could start a
  // pause is still being judged after `judge_wait` (Begin waits for it until then).
  std::expected<Attempt, std::chrono::seconds> Begin(std::string_view client,
                                                     std::string_view login);

  // PairEntries and AddressEntries count the table entries held now.
  size_t PairEntries() const;
  size_t AddressEntries() const;

 private:
  // Entry: the failures of one pair or address.
  struct Entry {
    uint64_t failures = 0;
    uint64_t pending = 0;  // attempts begun and not yet judged
    TimePoint last_failure{};
    bool paused = false;  // a pause was set since the failures were last forgotten
    TimePoint paused_until{};
    std::list<const std::string*>::iterator lru;  // its place in Table::order_
  };

  // Table: entries by key, with the order they were last touched in.
  class Table {
   public:
    Table(uint64_t threshold, std::chrono::seconds forget_after, size_t max_entries)
        : threshold_(threshold), forget_after_(forget_after), max_(max_entries) {}
    // Paused gives how long the pause of `key` lasts yet, or 0 s.
    std::chrono::seconds Paused(const std::string& key, TimePoint now);
    // Busy tells whether a new attempt on `key` could start a pause while others are being
    // judged: it must wait for their verdicts.
    bool Busy(const std::string& key, TimePoint now);
    // Touch gives the entry of `key`, made (or started over, when forgotten) as needed.
    Entry& Touch(const std::string& key, TimePoint now);
    Entry* Find(const std::string& key);
    // Succeed forgets the failures of `key` and ends an attempt on it.
    void Succeed(const std::string& key, TimePoint now);
    // Fail counts a failure on `key` and gives the pause it starts (0 s for none).
    std::chrono::seconds Fail(const std::string& key, TimePoint now);
    // Release ends an attempt on `key` that counts for nothing.
    void Release(const std::string& key, TimePoint now);
    // Prune drops forgotten entries from the least recently touched end.
    void Prune(TimePoint now);
    size_t size() const { return entries_.size(); }

   private:
    bool Forgotten(const Entry& e, TimePoint now) const;
    static void ClearFailures(Entry& e);

    using Map = std::map<std::string, Entry>;
    const uint64_t threshold_;
    const std::chrono::seconds forget_after_;  // while unpaused
    const size_t max_;
    Map entries_;
    // The keys (those in entries_, which never move), most recently touched first.
    std::list<const std::string*> order_;
  };

  void Release(const Attempt& a);
  std::chrono::seconds Fail(const Attempt& a);
  void Succeed(const Attempt& a);

  const bool on_;
  const Clock clock_;
  const std::chrono::milliseconds judge_wait_;
  mutable std::mutex mu_;
  std::condition_variable judged_;  // an attempt was judged or dropped
  Table pairs_;
  Table addresses_;
};

}  // namespace meritbook::auth
