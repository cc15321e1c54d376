/*
 * Counts failed sign-ins in two tables, one by address and login name and one by address alone,
 * and turns the counts into pauses. Begin either refuses or marks an attempt pending in both
 * tables; the Attempt then ends once, through Fail, Succeed or Release, which lowers the pending
 * counts and wakes those waiting in Begin. Table does no locking itself: LoginThrottle holds mu_
 * around each use. In a table, the map owns the entries and the list orders their keys by last
 * touch, so both must change together.
 */
#include "auth/login_throttle.h"

#include <algorithm>
#include <utility>

namespace meritbook::auth {

namespace {

using std::chrono::seconds;

// PauseAfter gives the pause that the failure `beyond` failures past the threshold starts:
// the first pause for the threshold's own, doubling up to the longest pause.
seconds PauseAfter(uint64_t beyond) {
  if (beyond >= 20) return LoginThrottle::kMaxPause;  // far past it; the shift stays small
  // 0 beyond gives 2 s and 8 gives 512 s; 9 would give 1024 s and is cut to 900 s.
  return std::min(LoginThrottle::kFirstPause * (int64_t{1} << beyond), LoginThrottle::kMaxPause);
}

}  // namespace

// ---- Attempt ----

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      pair_(std::move(other.pair_)),
      address_(std::move(other.address_)) {}

LoginThrottle::Attempt& LoginThrottle::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    // The attempt being overwritten must be ended first, or its pending count would stay and keep
    // later sign-ins waiting.
    if (throttle_ != nullptr) throttle_->Release(*this);
    throttle_ = std::exchange(other.throttle_, nullptr);
    pair_ = std::move(other.pair_);
    address_ = std::move(other.address_);
  }
  return *this;
}

LoginThrottle::Attempt::~Attempt() {
  if (throttle_ != nullptr) throttle_->Release(*this);
}

seconds LoginThrottle::Attempt::Failed() {
  if (throttle_ == nullptr) return seconds(0);
  // throttle_ is cleared before the verdict is counted, so neither a second call nor the
  // destructor can count this attempt again.
  return std::exchange(throttle_, nullptr)->Fail(*this);
}

void LoginThrottle::Attempt::Succeeded() {
  if (throttle_ != nullptr) std::exchange(throttle_, nullptr)->Succeed(*this);
}

// ---- Table ----

void LoginThrottle::Table::ClearFailures(Entry& e) {
  e.failures = 0;
  e.paused = false;
  e.paused_until = TimePoint{};
  e.last_failure = TimePoint{};
}

bool LoginThrottle::Table::Forgotten(const Entry& e, TimePoint now) const {
  // An entry with attempts in progress is not forgotten, whatever its age, so its pending count
  // survives Prune.
  if (e.pending > 0) return false;
  if (e.paused) return now >= e.paused_until + kPauseMemory;
  return e.failures == 0 || now >= e.last_failure + forget_after_;
}

seconds LoginThrottle::Table::Paused(const std::string& key, TimePoint now) {
  const Entry* e = Find(key);
  if (e == nullptr || Forgotten(*e, now) || e->paused_until <= now) return seconds(0);
  // Rounded up because Begin reads 0 s as not paused: 0.3 s left must give 1 s.
  return std::chrono::ceil<seconds>(e->paused_until - now);
}

// Assumes that every pending attempt fails, and the new one too. With a threshold of 5, 2 failures
// and 1 pending make 4, so it may go on; 3 failures and 1 pending make 5, so it must wait. With
// nothing pending the key is not busy, which lets one attempt through at a time past the
// threshold.
bool LoginThrottle::Table::Busy(const std::string& key, TimePoint now) {
  const Entry* e = Find(key);
  return e != nullptr && !Forgotten(*e, now) && e->pending > 0 &&
         e->failures + e->pending + 1 >= threshold_;
}

LoginThrottle::Entry& LoginThrottle::Table::Touch(const std::string& key, TimePoint now) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    if (Forgotten(e, now)) ClearFailures(e);
    // splice moves the node without invalidating e.lru.
    order_.splice(order_.begin(), order_, e.lru);
    return e;
  }
  if (entries_.size() >= std::max<size_t>(max_, 1)) {
    // The key is read through the list, so the list node goes second. The evicted entry may still
    // have attempts pending: their Release then finds nothing, and their Fail starts a new entry.
    entries_.erase(*order_.back());
    order_.pop_back();
  }
  auto it = entries_.emplace(key, Entry{}).first;
  // Map nodes do not move, so the pointer to the key stays valid until the entry is erased.
  order_.push_front(&it->first);
  it->second.lru = order_.begin();
  return it->second;
}

LoginThrottle::Entry* LoginThrottle::Table::Find(const std::string& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void LoginThrottle::Table::Succeed(const std::string& key, TimePoint now) {
  // Cleared before Release, which drops the entry at once if no other attempt is pending.
  if (Entry* e = Find(key); e != nullptr) ClearFailures(*e);
  Release(key, now);  // kept while other attempts on it are being judged
}

seconds LoginThrottle::Table::Fail(const std::string& key, TimePoint now) {
  Entry& e = Touch(key, now);
  // The count can be 0 here if the entry was evicted since Begin; the test keeps it from wrapping
  // around.
  if (e.pending > 0) --e.pending;
  ++e.failures;
  e.last_failure = now;
  if (e.failures < threshold_) return seconds(0);
  // Cannot underflow after the test above. With a threshold of 5, the fifth failure gives 0 beyond
  // and the sixth 1, for pauses of 2 s and 4 s.
  const seconds pause = PauseAfter(e.failures - threshold_);
  e.paused = true;
  e.paused_until = now + pause;
  return pause;
}

void LoginThrottle::Table::Release(const std::string& key, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.pending > 0) --e.pending;
  // An entry that holds nothing more to remember goes now rather than at a later prune.
  if (Forgotten(e, now)) {
    order_.erase(e.lru);
    entries_.erase(it);
  }
}

void LoginThrottle::Table::Prune(TimePoint now) {
  while (!order_.empty()) {
    auto it = entries_.find(*order_.back());
    // Stops at the first entry still remembered. Forgotten ones nearer the front may remain, which
    // is why Paused, Busy and Touch ask Forgotten themselves.
    if (!Forgotten(it->second, now)) return;
    order_.pop_back();
    entries_.erase(it);
  }
}

// ---- LoginThrottle ----

LoginThrottle::LoginThrottle(uint64_t attempts, Clock clock, size_t max_entries,
                             std::chrono::milliseconds judge_wait)
    : on_(attempts != 0),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      judge_wait_(judge_wait),
      pairs_(attempts, kForgetAfter, max_entries),
      // Saturating: a threshold too large to reach is no threshold.
      addresses_(attempts > UINT64_MAX / kAddressFactor ? UINT64_MAX : attempts * kAddressFactor,
                 kAddressForgetAfter, max_entries) {}

std::expected<LoginThrottle::Attempt, seconds> LoginThrottle::Begin(std::string_view client,
                                                                    std::string_view login) {
  // An attempt without a throttle counts nothing, and its Failed gives 0 s.
  if (!on_) return Attempt(nullptr, {}, {});
  std::string address(client);
  // Addresses hold no line feed, so the pair's key is unambiguous.
  std::string pair = address + '\n';
  pair.append(login.substr(0, kMaxLoginBytes));

  std::unique_lock lock(mu_);
  // Uses the real clock, since clock_ may be one that the caller supplies and that stands still.
  const auto give_up = std::chrono::steady_clock::now() + judge_wait_;
  TimePoint now = clock_();
  for (;;) {
    pairs_.Prune(now);
    addresses_.Prune(now);
    const seconds pause = std::max(pairs_.Paused(pair, now), addresses_.Paused(address, now));
    if (pause > seconds(0)) return std::unexpected(pause);
    if (!pairs_.Busy(pair, now) && !addresses_.Busy(address, now)) break;
    // Waiting lets go of mu_, which the verdict needs. After a wake everything is tested afresh,
    // because that verdict may have started a pause.
    if (judged_.wait_until(lock, give_up) == std::cv_status::timeout) {
      return std::unexpected(seconds(1));
    }
    now = clock_();
  }
  // Raised under the same lock as the Busy test, so two threads cannot both pass on the same
  // count.
  ++pairs_.Touch(pair, now).pending;
  ++addresses_.Touch(address, now).pending;
  return Attempt(this, std::move(pair), std::move(address));
}

void LoginThrottle::Release(const Attempt& a) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  pairs_.Release(a.pair_, now);
  addresses_.Release(a.address_, now);
  // Waiters may be waiting for different pairs or addresses, so waking only one could wake the
  // wrong one.
  judged_.notify_all();
}

seconds LoginThrottle::Fail(const Attempt& a) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  const seconds pause = std::max(pairs_.Fail(a.pair_, now), addresses_.Fail(a.address_, now));
  judged_.notify_all();
  return pause;
}

void LoginThrottle::Succeed(const Attempt& a) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  pairs_.Succeed(a.pair_, now);
  addresses_.Release(a.address_, now);
  judged_.notify_all();
}

// Includes forgotten entries not yet pruned.
size_t LoginThrottle::PairEntries() const {
  std::lock_guard lock(mu_);
  return pairs_.size();
}

size_t LoginThrottle::AddressEntries() const {
  std::lock_guard lock(mu_);
  return addresses_.size();
}

}  // namespace meritbook::auth
