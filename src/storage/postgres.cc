// postgres.cc: the PostgreSQL store itself (postgres.h): its connection for writers and
// its readers' connections, the back-off between attempts to reach the database, reading the
// dataset whole and copying it in whole, a change's commit with its change log, the catch-up
// of an instance with the changes of the others, and the thread that listens for their
// notifications. The connection, the tables and the rows a change writes live beside it
// (pg_connection.h, pg_schema.h, pg_rows.h).
#include "storage/postgres.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/metrics.h"
#include "base/thread_annotations.h"
#include "models/codec.h"
#include "storage/pg_connection.h"
#include "storage/pg_events.h"
#include "storage/pg_rows.h"
#include "storage/pg_schema.h"

namespace meritbook::storage {

using models::DataStore;
using models::Error;
using models::Fail;
using models::Ok;
using models::Result;
using models::Status;

namespace {

constexpr char kChannel[] = "meritbook_changes";
// The channel of changes to the local accounts.
constexpr char kAccountsChannel[] = "meritbook_accounts";
// The change log keeps this many versions; an instance further behind reads everything.
constexpr int64_t kChangesKept = 10000;
constexpr int64_t kTrimEvery = 1000;

// NextBackoff: the pause before the next attempt to reach the database after one more
// failure, `last` being the pause before this one: 100 ms at first, doubling with each
// failure, at most `most`.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds last,
                                      std::chrono::milliseconds most) {
  return std::min(std::max(last * 2, std::chrono::milliseconds(100)), most);
}

// ---- reading whole collections ----

// ReadWhole reads a collection's whole table: a list by position, a map by key.
template <class R>
Status ReadWhole(Conn& c, const Table<R>& t, std::vector<R>& out) {
  auto res = c.Exec(SelectSql(t));
  if (!res) return Fail(res.error());
  const int n = PQntuples(res->get());
  out.clear();
  out.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (auto s = ReadRow(res->get(), i, out[static_cast<size_t>(i)]); !s) return s;
  }
  return Ok();
}

Status ReadWhole(Conn& c, const Table<models::UserDoc>& t, models::DocList& out) {
  auto res = c.Exec(SelectSql(t));
  if (!res) return Fail(res.error());
  const int n = PQntuples(res->get());
  out = models::DocList{};
  for (int i = 0; i < n; ++i) {
    if (auto s = ReadRow(res->get(), i, out.emplace_back()); !s) return s;
  }
  return Ok();
}

template <class V, size_t N>
Status ReadWhole(Conn& c, const Table<V>& t, models::ChunkedMap<V, N>& out) {
  auto res = c.Exec(SelectSql(t));
  if (!res) return Fail(res.error());
  const int n = PQntuples(res->get());
  out = models::ChunkedMap<V, N>{};
  for (int i = 0; i < n; ++i) {
    V v;
    if (auto s = ReadRow(res->get(), i, v); !s) return s;
    out.InsertOrAssign(Value(res->get(), i, 0), std::move(v));
  }
  return Ok();
}

// ReadOneAccount reads `login`'s account alone, which each sign-in does: prepared once per
// connection.
Result<PgResult> ReadOneAccount(Conn& c, const std::string& login) {
  static const std::string sql = SelectSql(kAccounts, "\"login\" = $1");
  const Statement st{sql, {login}, "account_by_login"};
  auto res = c.Pipeline({&st, 1});
  if (!res) return Fail(res.error());
  return std::move(res->front());
}

// ReadAccounts reads the accounts, or only `login`'s.
Status ReadAccounts(Conn& c, const std::optional<std::string>& login, models::AccountMap& out) {
  auto res = login ? ReadOneAccount(c, *login) : c.Exec(SelectSql(kAccounts));
  if (!res) return Fail(res.error());
  const int n = PQntuples(res->get());
  out = models::AccountMap{};
  for (int i = 0; i < n; ++i) {
    models::Account a;
    if (auto s = ReadRow(res->get(), i, a); !s) return s;
    out.InsertOrAssign(Value(res->get(), i, 0), std::move(a));
  }
  return Ok();
}

// Presence: which collections the database holds (the others are written as null).
struct Presence {
  std::set<std::string> absent;
  bool has(const char* name) const { return !absent.contains(name); }
};

constexpr char kPresenceSql[] = "SELECT name FROM absent_collections";
constexpr char kCountersSql[] = "SELECT name, value FROM counters";

Presence PresenceOf(const PGresult* res) {
  Presence p;
  for (int i = 0; i < PQntuples(res); ++i) p.absent.insert(Value(res, i, 0));
  return p;
}

Result<Presence> ReadPresence(Conn& c) {
  auto res = c.Exec(kPresenceSql);
  if (!res) return Fail(res.error());
  return PresenceOf(res->get());
}

Result<std::map<std::string, int64_t>> CountersOf(const PGresult* res) {
  std::map<std::string, int64_t> out;
  for (int i = 0; i < PQntuples(res); ++i) {
    auto v = Int(res, i, 1);
    if (!v) return Fail(v.error());
    out[Value(res, i, 0)] = *v;
  }
  return out;
}

Result<std::map<std::string, int64_t>> ReadCounters(Conn& c) {
  auto res = c.Exec(kCountersSql);
  if (!res) return Fail(res.error());
  return CountersOf(res->get());
}

void SetCounters(DataStore& d, const std::map<std::string, int64_t>& counters) {
  auto get = [&](const char* name) {
    auto it = counters.find(name);
    return it == counters.end() ? int64_t{0} : it->second;
  };
  d.NextTypeID = get("next_type_id");
  d.NextDocID = get("next_doc_id");
  d.NextFaqID = get("next_faq_id");
}

Status ReadAll(Conn& c, DataStore& d) {
  auto counters = ReadCounters(c);
  if (!counters) return Fail(counters.error());
  auto presence = ReadPresence(c);
  if (!presence) return Fail(presence.error());
  SetCounters(d, *counters);
  return ForEachCollection([&](const auto& coll) -> Status {
    auto& out = d.*coll.member;
    out.reset();
    if (!presence->has(coll.table.name)) return Ok();
    return ReadWhole(c, coll.table, out.mut());
  });
}

// ---- copying whole collections in (COPY FROM STDIN, text format) ----

// CopyIn writes rows through COPY, sending about a megabyte at a time. `rows` calls its
// argument with (key, record) for each row.
template <class R, class Rows>
Status CopyIn(Conn& c, const Table<R>& t, Rows&& rows) {
  auto started = c.Exec("COPY " + std::string(t.name) + " (" + ColumnList(t) + ") FROM STDIN");
  if (!started) return Fail(started.error());
  std::string buf;
  bool failed = false;
  auto flush = [&] {
    if (!failed && !buf.empty() &&
        PQputCopyData(c.get(), buf.data(), static_cast<int>(buf.size())) != 1) {
      failed = true;
    }
    buf.clear();
  };
  std::optional<Error> bad;
  rows([&](std::string_view key, const R& r) {
    if (!bad && (HasNul(r) || key.find('\0') != key.npos)) {
      bad = Error::InvalidArgument(std::string("a text in ") + t.name +
                                   " holds a NUL byte, which the database cannot store");
    }
    CopyLine(buf, key, r);
    if (buf.size() >= (1 << 20)) flush();
  });
  flush();
  if (PQputCopyEnd(c.get(), bad ? "refused" : nullptr) != 1) failed = true;
  PgResult end(PQgetResult(c.get()));
  Status result = Ok();
  if (failed || !end || PQresultStatus(end.get()) != PGRES_COMMAND_OK) {
    result = Fail(c.LastError(end.get()));
  }
  while (PGresult* more = PQgetResult(c.get())) PQclear(more);
  if (bad) return Fail(*bad);
  return result;
}

// CopyWhole copies a collection in whole: a list by position, a map by key.
template <class R, class C>
Status CopyWhole(Conn& c, const Table<R>& t, const C& items) {
  return CopyIn(c, t, [&](auto&& put) {
    if constexpr (kIsMap<C>) {
      for (const auto& [key, r] : items) put(key, r);
    } else {
      size_t i = 0;
      for (const R& r : items) put(std::to_string(i++), r);
    }
  });
}

// CommitClock times the steps of one commit; the times count in the process's metrics
// only when the commit succeeds.
class CommitClock {
 public:
  void Lap(base::CommitStep step) {
    const Clock::time_point now = Clock::now();
    ns_[static_cast<size_t>(step)] += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
    last_ = now;
  }
  void Count(bool committed, bool behind) const {
    if (!committed) return;
    base::Metrics& m = base::ProcessMetrics();
    m.database_commits.Add();
    if (behind) m.database_commits_behind.Add();
    for (size_t i = 0; i < ns_.size(); ++i) m.database_commit_ns[i].Add(ns_[i]);
  }

 private:
  Clock::time_point last_ = Clock::now();
  std::array<uint64_t, base::kCommitSteps> ns_{};
};

// ---- the store ----

class Postgres : public Database {
 public:
  explicit Postgres(PostgresOptions o) : opts_(std::move(o)), where_(DescribeDatabase(opts_.url)) {}
  ~Postgres() override { Unwatch(); }

  Result<Versioned> LoadAll() override {
    return Using([&](Conn& conn) {
      mu_.AssertHeld();
      return ReadOnly(conn, [&](Conn& c) -> Result<Versioned> {
        Versioned v;
        auto version = CurrentVersion(c);
        if (!version) return Fail(version.error());
        v.version = *version;
        if (auto s = ReadAll(c, v.data); !s) return Fail(s.error());
        return v;
      });
    });
  }

  Result<int64_t> CatchUp(DataStore& d, int64_t version) override {
    return Using([&](Conn& conn) {
      mu_.AssertHeld();
      DataStore work;  // `d` changes only when the whole catch-up succeeded
      auto r = ReadOnly(conn, [&](Conn& c) -> Result<int64_t> {
        work = d;
        return CatchUpIn(c, work, version);
      });
      if (r) d = std::move(work);
      return r;
    });
  }

  // Commit writes a change. The writers of every instance queue on the version row, so all
  // that happens while it is held delays every other writer: BEGIN and waiting for the row
  // go with reading what the database holds beyond `version` (one round trip), and the
  // writes with COMMIT in one round trip more. The time of each step is counted in the
  // process's metrics.
  Result<int64_t> Commit(const DataStore& base, const DataStore* work, int64_t version,
                         const Rebase& rebase, const std::vector<models::Event>& events) override {
    std::set<std::string> absent;
    Writes w;
    if (work != nullptr) {
      w = DiffAll(base, *work);
      if (w.error) return Fail(w.error->error());
      absent = AbsentCollections(*work);
    }
    return Using([&](Conn& conn) -> Result<int64_t> {
      mu_.AssertHeld();
      std::string xid;
      bool wrote = false;
      int64_t at = version;
      // The statements planned before the turn; a second run of the transaction drops the
      // ones the first appended.
      size_t planned = w.statements.size();
      CommitClock clock;
      auto r = InTransaction(conn, nullptr, [&]() -> Result<int64_t> {
        mu_.AssertHeld();
        wrote = false;
        at = version;
        w.statements.erase(w.statements.begin() + static_cast<ptrdiff_t>(planned),
                           w.statements.end());
        std::vector<Statement> turn = AheadStatements(version);
        turn.insert(turn.begin(), {kLockVersionSql, {}, "lock_version"});
        auto res = Begin(conn, std::move(turn));
        if (!res) return Fail(res.error());
        auto current = VersionOf((*res)[0].get(), xid);
        if (!current) return Fail(current.error());
        clock.Lap(base::CommitStep::kLock);
        if (*current != version || work == nullptr) {
          // Every writer holds the version row while it writes, so what is read here stays
          // current until this transaction ends.
          DataStore caught_up = base;
          if (*current != version) {
            auto ahead = AheadOf(res->data() + 1);
            if (!ahead) return Fail(ahead.error());
            auto v = CatchUpWith(conn, caught_up, version, *ahead);
            if (!v) return Fail(v.error());
            at = *v;
            clock.Lap(base::CommitStep::kCatchUp);
          }
          const DataStore* rebased = rebase(caught_up);
          if (rebased == nullptr) return at;
          w = DiffAll(caught_up, *rebased);
          if (w.error) return Fail(w.error->error());
          absent = AbsentCollections(*rebased);
          planned = w.statements.size();
          clock.Lap(base::CommitStep::kBuild);
        }
        wrote = true;
        const int64_t next = at + 1;
        std::vector<Statement>& writes = w.statements;
        AbsentStatements(absent, writes);
        LogStatements(next, w, writes);
        if (!events.empty()) writes.push_back(EventInsert(events));
        clock.Lap(base::CommitStep::kWrite);
        if (auto s = CommitWith(conn, writes); !s) return Fail(s.error());
        return next;
      });
      if (r) clock.Lap(base::CommitStep::kCommit);
      clock.Count(r.has_value(), at != version);
      if (r || !commit_lost_) return r;
      // A change that writes nothing leaves the database as it is, committed or not.
      if (!wrote) return at;
      auto committed = CommittedAfterAll(xid);
      if (!committed) return Fail(committed.error());
      if (!*committed) return r;
      return at + 1;
    });
  }

  Result<std::optional<int64_t>> Replace(const DataStore& d,
                                         std::optional<int64_t> only_at) override {
    return Using([&](Conn& conn) -> Result<std::optional<int64_t>> {
      mu_.AssertHeld();
      std::string xid;
      std::optional<int64_t> next;
      auto r = InTransaction(conn, "BEGIN", [&]() -> Result<std::optional<int64_t>> {
        next.reset();
        auto current = LockVersion(conn, xid);
        if (!current) return Fail(current.error());
        if (only_at && *current != *only_at) return std::optional<int64_t>();
        next = *current + 1;
        if (auto s = conn.Run("TRUNCATE user_doc_types, users, user_docs, faqs, ext, sessions");
            !s) {
          return Fail(s.error());
        }
        if (auto s = WriteAll(conn, d); !s) return Fail(s.error());
        Writes whole;
        ForEachCollection([&](const auto& coll) { whole.whole.insert(coll.table.name); });
        std::vector<Statement> log;
        LogStatements(*next, whole, log);
        if (auto s = conn.Pipeline(log); !s) return Fail(s.error());
        return next;
      });
      if (r || !commit_lost_) return r;
      if (!next) return std::optional<int64_t>();  // it wrote nothing
      auto committed = CommittedAfterAll(xid);
      if (!committed) return Fail(committed.error());
      if (!*committed) return r;
      return next;
    });
  }

  Result<bool> IsEmpty() override {
    return Using([&](Conn& conn) -> Result<bool> {
      auto r = conn.Exec(
          "SELECT (SELECT count(*) FROM user_doc_types) + (SELECT count(*) FROM users) + "
          "(SELECT count(*) FROM user_docs) + (SELECT count(*) FROM faqs) + "
          "(SELECT count(*) FROM ext) + (SELECT count(*) FROM sessions)");
      if (!r) return Fail(r.error());
      auto n = Int(r->get(), 0, 0);
      if (!n) return Fail(n.error());
      return *n == 0;
    });
  }

  models::StorageDiag Diag() override {
    models::StorageDiag d;
    d.Dir = where_;
    base::MutexLock g(mu_);
    auto c = Connection();
    d.DirWritable = c.has_value();
    if (!c) {
      d.File = where_ + " (unreachable)";
      return d;
    }
    Conn& conn = **c;
    d.File = where_ + " (schema v" + std::to_string(applied_) + ")";
    d.FileExists = applied_ > 0;
    d.FileWritable = applied_ == kSchemaVersion;
    // The write test writes a row in a transaction that is rolled back.
    d.WriteTestOK = false;
    (void)InTransaction(conn, "BEGIN", [&]() -> Result<bool> {
      d.WriteTestOK = false;
      if (auto s = conn.Run("CREATE TEMPORARY TABLE write_test (x int) ON COMMIT DROP"); !s) {
        return Fail(s.error());
      }
      if (auto s = conn.Run("INSERT INTO write_test VALUES (1)"); !s) return Fail(s.error());
      d.WriteTestOK = true;
      return Fail(Error::Internal("the write test is rolled back"));
    });
    d.OK = d.DirWritable && d.WriteTestOK && d.FileExists && d.FileWritable;
    return d;
  }

  Result<models::AccountMap> LoadAccounts(std::optional<std::string> login) override {
    if (login && login->find('\0') != std::string::npos) return models::AccountMap{};
    return Reading([&](Conn& conn) -> Result<models::AccountMap> {
      models::AccountMap out;
      if (auto s = ReadAccounts(conn, login, out); !s) return Fail(s.error());
      return out;
    });
  }

  Status AddEvents(const std::vector<models::Event>& events) override {
    if (events.empty()) return Ok();
    const Statement st = EventInsert(events);
    auto r = Using([&](Conn& conn) -> Result<bool> {
      if (auto s = conn.Run(st.sql, st.params); !s) return Fail(s.error());
      return true;
    });
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<EventPage> Events(const EventFilter& f, int64_t start, int64_t count) override {
    const EventSearchStatements search = EventSearch(f, start, count);
    return Reading([&](Conn& conn) -> Result<EventPage> {
      const Statement both[] = {search.page, search.count};
      auto res = conn.Pipeline(both);
      if (!res) return Fail(res.error());
      EventPage page;
      auto events = EventsOf((*res)[0].get());
      if (!events) return Fail(events.error());
      page.events = std::move(*events);
      auto total = Int((*res)[1].get(), 0, 0);
      if (!total) return Fail(total.error());
      page.total = *total;
      return page;
    });
  }

  Result<size_t> TrimEvents(int64_t before_ms) override {
    const Statement st = EventTrim(before_ms);
    return Using([&](Conn& conn) -> Result<size_t> {
      auto r = conn.Exec(st.sql, st.params);
      if (!r) return Fail(r.error());
      auto n = Int(r->get(), 0, 0);
      if (!n) return Fail(n.error());
      return static_cast<size_t>(*n);
    });
  }

  Status ChangeAccounts(const std::function<Status(models::AccountMap&)>& fn) override {
    auto r = Using([&](Conn& conn) -> Result<bool> {
      mu_.AssertHeld();
      return InTransaction(conn, "BEGIN", [&]() -> Result<bool> {
        // Writers of accounts take turns; readers are not held up.
        if (auto s = conn.Run("LOCK TABLE accounts IN SHARE ROW EXCLUSIVE MODE"); !s) {
          return Fail(s.error());
        }
        models::AccountMap before;
        if (auto s = ReadAccounts(conn, std::nullopt, before); !s) return Fail(s.error());
        models::AccountMap after = before;
        if (auto s = fn(after); !s) return Fail(s.error());
        for (const auto& [login, a] : before) {
          if (after.contains(login)) continue;
          if (auto s = conn.Run("DELETE FROM accounts WHERE \"login\" = $1", {login}); !s) {
            return Fail(s.error());
          }
        }
        for (const auto& [login, a] : after) {
          auto it = before.find(login);
          if (it != before.end() && it->second == a) continue;
          auto st = Upsert(kAccounts, login, a);
          if (!st) return Fail(st.error());
          if (auto s = conn.Run(st->sql, st->params); !s) return Fail(s.error());
        }
        if (auto s = conn.Run("SELECT pg_notify($1, '')", {kAccountsChannel}); !s) {
          return Fail(s.error());
        }
        return true;
      });
    });
    // Stored or not, what this process knew of the accounts may be out of date now.
    accounts_seen_.fetch_add(1);
    if (!r) return Fail(r.error());
    return Ok();
  }

  std::optional<uint64_t> AccountsSeen() override {
    if (!listening_.load()) return std::nullopt;
    return accounts_seen_.load();
  }

  void Watch(std::function<void()> changed) override {
    Unwatch();
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_ = false;
    watcher_ = std::thread([this, changed = std::move(changed)] { WatchLoop(changed); });
  }

  void Unwatch() override {
    if (!watcher_.joinable()) return;
    stop_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    watcher_.join();
    listening_ = false;
    ::close(wake_fd_);
    wake_fd_ = -1;
  }

 private:
  // Using runs `f` on the connection under mu_. A lost connection is dropped, so that the
  // next call connects again; when it had died while idle (its first round trip, the one
  // with BEGIN, failed, so nothing of `f` reached the database), `f` runs once more on a
  // new one: a restarted database costs no request. An `f` that touches what mu_ guards
  // begins with mu_.AssertHeld(): the analysis does not follow the call into it.
  template <class F>
  EXCLUDES(mu_)
  auto Using(F&& f) -> decltype(f(std::declval<Conn&>())) {
    base::MutexLock g(mu_);
    const bool reused = conn_ && conn_->ok();
    auto c = Connection();
    if (!c) return Fail(Reported(c.error()));
    begin_failed_ = false;
    auto r = f(**c);
    if (!r && r.error().code == models::ErrorCode::kUnavailable) {
      conn_.reset();
      if (reused && begin_failed_) {
        c = Connection();
        if (!c) return Fail(Reported(c.error()));
        r = f(**c);
        if (!r && r.error().code == models::ErrorCode::kUnavailable) conn_.reset();
      }
    }
    if (!r) return Fail(Reported(r.error()));
    return r;
  }

  // Reading runs `f`, a short read, on a connection of its own, so that it need not wait
  // for a commit, which holds the writers' connection from its turn to its COMMIT: every
  // sign-in looks for a local account, and sign-ins come by the thousand while the commits
  // that store their sessions run. Until the writers' connection has set the schema up,
  // and when the reader's connection fails, `f` runs through Using, which reports outages.
  template <class F>
  auto Reading(F&& f) -> decltype(f(std::declval<Conn&>())) {
    if (schema_ready_.load(std::memory_order_acquire)) {
      // A few readers, taken in turn, so that sign-ins do not queue behind one round trip.
      Reader& reader =
          readers_[next_reader_.fetch_add(1, std::memory_order_relaxed) % readers_.size()];
      base::MutexLock g(reader.mu);
      if (!reader.conn || !reader.conn->ok()) {
        reader.conn.reset();
        if (Clock::now() >= reader.next_attempt) {
          if (auto c = Connect(opts_.url)) {
            reader.conn = std::move(*c);
          } else {
            reader.next_attempt = Clock::now() + kReaderRetry;
          }
        }
      }
      if (reader.conn) {
        auto r = f(*reader.conn);
        if (r) return r;
        if (r.error().code != models::ErrorCode::kUnavailable) return Fail(Reported(r.error()));
        reader.conn.reset();
      }
    }
    return Using(std::forward<F>(f));
  }

  // Reported logs a failure of the database and gives the error a caller may show: a fixed
  // text in place of the detail. Errors of this program's own making (a NUL byte in a text)
  // pass as they are.
  Error Reported(const Error& e) {
    switch (e.code) {
      case models::ErrorCode::kUnavailable:
        ReportDown(e.message);  // once per outage
        return Error::Unavailable(kDatabaseUnavailable);
      case models::ErrorCode::kNeedsOperator:
        return Error::NeedsOperator(kDatabaseUnavailable);  // logged when it was found
      case models::ErrorCode::kInternal:
      case models::ErrorCode::kAborted:  // ran twice, and twice the server undid it
        Log("database " + where_ + ": " + e.message);
        return Error::Internal(kDatabaseFailed);
      default:
        return e;
    }
  }

  // Log writes a line about the database with any password in it masked.
  void Log(const std::string& line) const { base::Log(MaskPassword(line, opts_.url)); }

  // Connection gives the open connection, connecting (and migrating) when there is none
  // and the back-off allows another attempt.
  Result<Conn*> Connection() REQUIRES(mu_) {
    mu_.AssertHeld();
    if (conn_ && conn_->ok()) return &*conn_;
    conn_.reset();
    // Nothing this instance does mends it: it stays refused until an operator acts and
    // restarts it.
    if (needs_operator_) return Fail(*needs_operator_);
    const auto now = Clock::now();
    if (now < next_attempt_)
      return Fail(Error::Unavailable("database unavailable: " + last_error_));
    auto c = Connect(opts_.url);
    Status migrated = c ? Migrate(*c) : Status(Fail(c.error()));
    if (!migrated && migrated.error().code == models::ErrorCode::kNeedsOperator) {
      needs_operator_ = migrated.error();
      Log("database " + where_ + " needs an operator: " + migrated.error().message +
          "; this instance will not try it again until it is restarted");
      return Fail(*needs_operator_);
    }
    if (!migrated) {
      last_error_ = migrated.error().message;
      backoff_ = NextBackoff(backoff_, opts_.max_backoff);
      next_attempt_ = now + backoff_;
      ReportDown(migrated.error().message);
      return Fail(migrated.error().code == models::ErrorCode::kUnavailable
                      ? migrated.error()
                      : Error::Unavailable(migrated.error().message));
    }
    backoff_ = std::chrono::milliseconds(0);
    next_attempt_ = {};
    ReportUp();
    conn_ = std::move(*c);
    schema_ready_.store(true, std::memory_order_release);
    return &*conn_;
  }

  // The outage is logged once, when first seen, and its end once, by whichever connection
  // sees it.
  void ReportDown(const std::string& why) {
    if (!down_.exchange(true)) {
      Log("database " + where_ + " unavailable: " + why + "; retrying");
    }
  }
  void ReportUp() {
    if (down_.exchange(false)) Log("database " + where_ + " reachable again");
  }

  Status Migrate(Conn& c) REQUIRES(mu_) {
    auto r = InTransaction(c, "BEGIN", [&]() -> Result<int> {
      if (auto s = c.Run("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
          !s) {
        return Fail(s.error());
      }
      if (auto s =
              c.Run("CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY KEY, "
                    "applied_at timestamptz NOT NULL DEFAULT now())");
          !s) {
        return Fail(s.error());
      }
      auto res = c.Exec("SELECT coalesce(max(version), 0) FROM schema_migrations");
      if (!res) return Fail(res.error());
      auto have = Int(res->get(), 0, 0);
      if (!have) return Fail(have.error());
      if (*have > kSchemaVersion) {
        return Fail(Error::NeedsOperator("database schema v" + std::to_string(*have) +
                                         " is newer than this program's v" +
                                         std::to_string(kSchemaVersion)));
      }
      for (const Migration& m : Migrations()) {
        if (m.number <= *have) continue;
        if (auto s = c.Script(m.sql); !s) return Fail(s.error());
        if (auto s = c.Run("INSERT INTO schema_migrations (version) VALUES ($1)",
                           {std::to_string(m.number)});
            !s) {
          return Fail(s.error());
        }
        Log("database " + where_ + ": schema migrated to v" + std::to_string(m.number));
      }
      return kSchemaVersion;
    });
    // What the database refuses outright (no right to create a table, an object in the
    // way, a full disk) stays refused however often it is tried.
    if (!r && r.error().code == models::ErrorCode::kInternal) {
      return Fail(
          Error::NeedsOperator("the database refuses the schema's setup: " + r.error().message));
    }
    if (!r) return Fail(r.error());
    applied_ = *r;
    return Ok();
  }

  // InTransaction runs `body` between `begin` and COMMIT, rolling back when it fails.
  // When the connection fails at COMMIT, whether the transaction committed is unknown:
  // commit_lost_ says so. A transaction the server undid to settle a conflict with another
  // (kAborted) runs once more, so `body` starts each time from what it was given.
  // With `begin` null, `body` sends the ends itself, BEGIN ahead of its first statements
  // (Begin) and COMMIT behind its last (CommitWith), which spares two round trips; a body
  // that ends without sending COMMIT has it sent here.
  template <class F>
  REQUIRES(mu_)
  auto InTransaction(Conn& c, const char* begin, F&& body) -> decltype(body()) {
    for (int attempt = 1;; ++attempt) {
      commit_lost_ = false;
      begun_ = false;
      committed_ = false;
      if (begin != nullptr) {
        if (auto s = c.Run(begin); !s) {
          begin_failed_ = attempt == 1;  // a second run means the first reached the database
          return Fail(s.error());
        }
        begun_ = true;
      }
      auto r = body();
      // Until BEGIN was answered, nothing of the transaction reached the database.
      if (!r && !begun_) begin_failed_ = attempt == 1;
      if (!r) {
        if (begun_) (void)c.Run("ROLLBACK");
      } else if (committed_) {
        return r;
      } else if (auto s = c.Run("COMMIT"); !s) {
        commit_lost_ = s.error().code == models::ErrorCode::kUnavailable;
        r = Fail(s.error());
      } else {
        return r;
      }
      if (r.error().code != models::ErrorCode::kAborted || attempt == 2) return r;
      Log("database " + where_ + ": " + r.error().message + "; running the transaction again");
    }
  }

  // Begin sends BEGIN with `first`, the transaction's first statements, in one round trip.
  Result<std::vector<PgResult>> Begin(Conn& c, std::vector<Statement> first) REQUIRES(mu_) {
    first.insert(first.begin(), Statement{"BEGIN", {}});
    auto r = c.Pipeline(first);
    if (!r) return Fail(r.error());
    begun_ = true;
    r->erase(r->begin());
    return r;
  }

  // CommitWith sends `last`, the transaction's last statements, with COMMIT in one round
  // trip. When the connection fails on the way, whether it committed is unknown.
  Status CommitWith(Conn& c, std::vector<Statement>& last) REQUIRES(mu_) {
    last.push_back(Statement{"COMMIT", {}});
    auto r = c.Pipeline(last);
    if (!r) {
      commit_lost_ = r.error().code == models::ErrorCode::kUnavailable;
      return Fail(r.error());
    }
    committed_ = true;
    return Ok();
  }

  // CommittedAfterAll finds out, on connections of its own, whether the transaction `xid`
  // committed although the answer to its COMMIT was lost: true or false once that is
  // certain, kOutcomeUnknown when it cannot be found out within outcome_timeout.
  Result<bool> CommittedAfterAll(const std::string& xid) {
    const auto deadline = Clock::now() + opts_.outcome_timeout;
    std::chrono::milliseconds pause{10};
    std::string why = "no connection";
    for (;;) {
      auto c = ConnectBy(opts_.url, deadline);
      auto committed = c ? XactCommitted(*c, xid, deadline) : Result<bool>(Fail(c.error()));
      if (committed) {
        base::Log("database " + where_ + ": the answer to a COMMIT was lost; the change " +
                  (*committed ? "is stored" : "was not stored"));
        return *committed;
      }
      why = committed.error().message;
      if (committed.error().code != models::ErrorCode::kUnavailable) break;
      const int left = Remaining(deadline);
      if (left == 0) break;
      std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
    base::Log("database " + where_ + ": the answer to a COMMIT was lost and whether the change " +
              "is stored is unknown: " + why);
    return Fail(Error::OutcomeUnknown("outcome unknown"));
  }

  // XactCommitted asks whether `xid` committed. A transaction still running (its COMMIT
  // not yet read by the server) holds the version row: waiting for the row waits for it to
  // end. The statements stop by `deadline` on the server too.
  static Result<bool> XactCommitted(Conn& c, const std::string& xid, Clock::time_point deadline) {
    auto status = [&]() -> Result<std::string> {
      auto r = ExecBy(c, "SELECT pg_xact_status($1::xid8)", {xid}, deadline);
      if (!r) return Fail(r.error());
      if (PQntuples(r->get()) != 1 || PQgetisnull(r->get(), 0, 0)) {
        return Fail(Error::Internal("database: no status of transaction " + xid));
      }
      return Value(r->get(), 0, 0);
    };
    auto st = status();
    if (st && *st == "in progress") {
      const std::string ms = std::to_string(std::max(1, Remaining(deadline)));
      for (const Statement& wait :
           {Statement{"BEGIN", {}},
            Statement{"SELECT set_config('statement_timeout', $1, true)", {ms}},
            Statement{"SELECT 1 FROM counters WHERE name = 'version' FOR SHARE", {}}}) {
        if (auto r = ExecBy(c, wait.sql, wait.params, deadline); !r) return Fail(r.error());
      }
      st = status();
    }
    if (!st) return Fail(st.error());
    if (*st == "committed") return true;
    if (*st == "aborted") return false;
    return Fail(Error::Internal("database: transaction " + xid + " is " + *st));
  }

  // ReadOnly reads in one snapshot of the database, so that rows and version agree.
  template <class F>
  REQUIRES(mu_)
  auto ReadOnly(Conn& c, F&& body) -> decltype(body(c)) {
    return InTransaction(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                         [&] { return body(c); });
  }

  // LockVersion reads the version under the row's lock, where writers queue one at a time,
  // and gives the transaction's id, by which its outcome can be found out should the answer
  // to its COMMIT be lost.
  static constexpr char kLockVersionSql[] =
      "SELECT value, pg_current_xact_id()::text FROM counters WHERE name = 'version' FOR UPDATE";
  static Result<int64_t> LockVersion(Conn& c, std::string& xid) {
    auto res = c.Exec(kLockVersionSql);
    if (!res) return Fail(res.error());
    return VersionOf(res->get(), xid);
  }
  static Result<int64_t> VersionOf(const PGresult* res, std::string& xid) {
    if (PQntuples(res) != 1) return Fail(Error::Internal("database: no version counter"));
    xid = Value(res, 0, 1);
    return Int(res, 0, 0);
  }

  static Result<int64_t> CurrentVersion(Conn& c) {
    auto res = c.Exec("SELECT value FROM counters WHERE name = 'version'");
    if (!res) return Fail(res.error());
    if (PQntuples(res->get()) != 1) return Fail(Error::Internal("database: no version counter"));
    return Int(res->get(), 0, 0);
  }

  // AbsentStatements record which collections the dataset lacks.
  static void AbsentStatements(const std::set<std::string>& absent, std::vector<Statement>& out) {
    std::vector<std::string> names(absent.begin(), absent.end());
    const std::string list = ArrayLiteral(names);
    out.push_back({"DELETE FROM absent_collections WHERE NOT (name = ANY($1::text[]))",
                   {list},
                   "absent_keep"});
    out.push_back(
        {"INSERT INTO absent_collections (name) SELECT unnest($1::text[]) ON CONFLICT DO NOTHING",
         {list},
         "absent_add"});
  }

  static Status WriteAll(Conn& c, const DataStore& d) {
    const std::set<std::string> absent = AbsentCollections(d);
    std::vector<Statement> marks;
    AbsentStatements(absent, marks);
    if (auto r = c.Pipeline(marks); !r) return Fail(r.error());
    for (auto [name, value] :
         {std::pair{"next_type_id", d.NextTypeID}, std::pair{"next_doc_id", d.NextDocID},
          std::pair{"next_faq_id", d.NextFaqID}}) {
      if (auto s = c.Run("UPDATE counters SET value = $2 WHERE name = $1",
                         {name, std::to_string(value)});
          !s) {
        return s;
      }
    }
    return ForEachCollection(
        [&](const auto& coll) { return CopyWhole(c, coll.table, *(d.*coll.member)); });
  }

  // LogStatements record what version `v` wrote, raise the version, forget the changes
  // older than the log keeps, and tell the other instances (PostgreSQL delivers the
  // notification at commit).
  static void LogStatements(int64_t v, const Writes& w, std::vector<Statement>& out) {
    const std::string version = std::to_string(v);
    for (const auto& [collection, keys] : w.keys) {
      if (w.whole.contains(collection)) continue;
      out.push_back(
          {"INSERT INTO changes (version, collection, key) SELECT $1, $2, unnest($3::text[])",
           {version, collection, ArrayLiteral(keys)},
           "log_keys"});
    }
    for (const std::string& collection : w.whole) {
      out.push_back({"INSERT INTO changes (version, collection, key) VALUES ($1, $2, NULL)",
                     {version, collection}});
    }
    out.push_back(
        {"UPDATE counters SET value = $1 WHERE name = 'version'", {version}, "set_version"});
    // Trimmed once every kTrimEvery versions, not on each: one DELETE then covers many.
    if (v % kTrimEvery == 0 && v > kChangesKept) {
      const std::string from = std::to_string(v - kChangesKept + 1);
      out.push_back({"DELETE FROM changes WHERE version < $1", {from}});
      out.push_back({"UPDATE counters SET value = $1 WHERE name = 'changes_from'", {from}});
    }
    out.push_back({"SELECT pg_notify($1, $2)", {kChannel, version}, "notify"});
  }

  // Ahead: what the database holds beyond a version: its counters and collections, and the
  // keys that the versions since wrote (or the collections they rewrote whole).
  struct Ahead {
    std::map<std::string, int64_t> counters;
    Presence presence;
    std::map<std::string, std::set<std::string>> keys;
    std::set<std::string> whole;
  };

  // AheadStatements read an Ahead of `version`: results AheadOf takes, in this order.
  static std::vector<Statement> AheadStatements(int64_t version) {
    return {{kCountersSql, {}, "ahead_counters"},
            {kPresenceSql, {}, "ahead_presence"},
            {"SELECT collection, key FROM changes WHERE version > $1 ORDER BY version",
             {std::to_string(version)},
             "ahead_changes"}};
  }
  static Result<Ahead> AheadOf(const PgResult* results) {
    Ahead a;
    auto counters = CountersOf(results[0].get());
    if (!counters) return Fail(counters.error());
    a.counters = std::move(*counters);
    a.presence = PresenceOf(results[1].get());
    const PGresult* changes = results[2].get();
    for (int i = 0; i < PQntuples(changes); ++i) {
      std::string collection = Value(changes, i, 0);
      if (PQgetisnull(changes, i, 1)) {
        a.whole.insert(std::move(collection));
      } else {
        a.keys[collection].insert(Value(changes, i, 1));
      }
    }
    return a;
  }

  static Result<int64_t> CatchUpIn(Conn& c, DataStore& d, int64_t version) {
    auto res = c.Pipeline(AheadStatements(version));
    if (!res) return Fail(res.error());
    auto ahead = AheadOf(res->data());
    if (!ahead) return Fail(ahead.error());
    return CatchUpWith(c, d, version, *ahead);
  }

  // KeyedReads: the statements that read a catch-up's changed rows, and for each
  // collection what to do with its results (from its first statement's position on).
  struct KeyedReads {
    using Apply = std::function<Status(Conn&, const PgResult*)>;
    std::vector<Statement> statements;
    std::vector<std::pair<size_t, Apply>> applies;
  };

  // PlanMap prepares the catch-up of a map: an absent collection is dropped and one
  // rewritten whole is read at once; the rows of changed keys are added to `reads`.
  template <class V, size_t N>
  static Status PlanMap(Conn& c, const Presence& p, const Table<V>& t,
                        models::Shared<models::ChunkedMap<V, N>>& m, const Ahead& ahead,
                        KeyedReads& reads) {
    if (!p.has(t.name)) {
      m.reset();
      return Ok();
    }
    if (ahead.whole.contains(t.name) || !m.present()) return ReadWhole(c, t, m.mut());
    auto it = ahead.keys.find(t.name);
    if (it == ahead.keys.end()) return Ok();
    std::vector<std::string> wanted(it->second.begin(), it->second.end());
    reads.applies.emplace_back(reads.statements.size(), [&m, wanted](Conn&, const PgResult* res) {
      std::set<std::string> found;
      auto& map = m.mut();
      const PGresult* rows = res[0].get();
      for (int i = 0; i < PQntuples(rows); ++i) {
        V v;
        if (auto s = ReadRow(rows, i, v); !s) return s;
        std::string key = Value(rows, i, 0);
        found.insert(key);
        map.InsertOrAssign(std::move(key), std::move(v));
      }
      for (const std::string& k : wanted) {
        if (!found.contains(k)) map.erase(k);
      }
      return Ok();
    });
    reads.statements.push_back(
        {SelectSql(t, Quoted(t.key) + " = ANY($1::text[])"), {ArrayLiteral(wanted)}});
    return Ok();
  }

  // PlanList prepares the catch-up of a list, whose changed rows are named by position; a
  // list rewritten as a whole, or one that does not line up with what it had, is read
  // again.
  template <class R, class L>
  static Status PlanList(Conn& c, const Presence& p, const Table<R>& t, models::Shared<L>& list,
                         const Ahead& ahead, KeyedReads& reads) {
    if (!p.has(t.name)) {
      list.reset();
      return Ok();
    }
    if (ahead.whole.contains(t.name) || !list.present()) return ReadWhole(c, t, list.mut());
    auto it = ahead.keys.find(t.name);
    if (it == ahead.keys.end()) return Ok();
    std::vector<std::string> wanted(it->second.begin(), it->second.end());
    reads.applies.emplace_back(reads.statements.size(), [&t, &list](Conn& c, const PgResult* res) {
      L& items = list.mut();
      const PGresult* rows = res[0].get();
      for (int i = 0; i < PQntuples(rows); ++i) {
        auto ord = Int(rows, i, 0);
        if (!ord) return Status(Fail(ord.error()));
        R row;
        if (auto s = ReadRow(rows, i, row); !s) return s;
        const auto pos = static_cast<size_t>(*ord);
        if (pos < items.size()) {
          At(items, pos) = std::move(row);
        } else if (pos == items.size()) {
          items.push_back(std::move(row));
        } else {
          return ReadWhole(c, t, items);  // a gap: read the list again rather than guess
        }
      }
      auto n = Int(res[1].get(), 0, 0);
      if (!n) return Status(Fail(n.error()));
      if (static_cast<size_t>(*n) != items.size()) return ReadWhole(c, t, items);
      return Ok();
    });
    reads.statements.push_back({SelectSql(t, "ord = ANY($1::bigint[])"), {ArrayLiteral(wanted)}});
    // The length from the primary key's last entry (ords run from 0 without a gap): count(*)
    // would scan the whole table on every catch-up, tens of milliseconds on a large list.
    reads.statements.push_back(
        {"SELECT coalesce(max(ord) + 1, 0) FROM " + std::string(t.name), {}});
    return Ok();
  }

  // Element access for the two kinds of list: the chunked document list and the plain
  // vectors of the small collections.
  template <class R>
  static R& At(std::vector<R>& v, size_t i) {
    return v[i];
  }
  static models::UserDoc& At(models::DocList& v, size_t i) { return v.Mutable(i); }

  // CatchUpWith brings `d`, at `version`, to what `ahead` describes.
  static Result<int64_t> CatchUpWith(Conn& c, DataStore& d, int64_t version, const Ahead& ahead) {
    auto counter = [&](const char* name) {
      auto it = ahead.counters.find(name);
      return it == ahead.counters.end() ? int64_t{0} : it->second;
    };
    const int64_t current = counter("version");
    if (current == version) return version;
    if (version < counter("changes_from") - 1 || version > current) {
      if (auto s = ReadAll(c, d); !s) return Fail(s.error());
      return current;
    }
    SetCounters(d, ahead.counters);
    // The rows that the versions since wrote, for every collection in one round trip.
    KeyedReads reads;
    const Presence& p = ahead.presence;
    // The lists first, then the maps.
    for (const bool keyed : {false, true}) {
      Status planned = ForEachCollection([&](const auto& coll) -> Status {
        using Entry = std::remove_cvref_t<decltype(coll)>;
        if (Entry::kKeyed != keyed) return Ok();
        if constexpr (Entry::kKeyed) {
          return PlanMap(c, p, coll.table, d.*coll.member, ahead, reads);
        } else {
          return PlanList(c, p, coll.table, d.*coll.member, ahead, reads);
        }
      });
      if (!planned) return Fail(planned.error());
    }
    if (reads.statements.empty()) return current;
    auto res = c.Pipeline(reads.statements);
    if (!res) return Fail(res.error());
    for (const auto& [first, apply] : reads.applies) {
      if (auto s = apply(c, res->data() + first); !s) return Fail(s.error());
    }
    return current;
  }

  // WatchLoop listens on a connection of its own; it calls `changed` on every
  // notification, after connecting, and every catch_up_interval.
  void WatchLoop(const std::function<void()>& changed) {
    std::chrono::milliseconds backoff{0};
    while (!stop_) {
      auto c = Connect(opts_.url);
      for (const char* channel : {kChannel, kAccountsChannel}) {
        if (!c) break;
        if (auto s = c->Run(std::string("LISTEN ") + channel); !s) c = Fail(s.error());
      }
      if (!c) {
        ReportDown(c.error().message);
        backoff = NextBackoff(backoff, opts_.max_backoff);
        Sleep(backoff);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      ReportUp();
      accounts_seen_.fetch_add(1);
      listening_ = true;
      changed();  // whatever was committed while this instance was not listening
      while (!stop_ && c->ok()) {
        pollfd fds[2] = {{PQsocket(c->get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(opts_.catch_up_interval.count()));
        if (stop_) return;
        if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
          if (PQconsumeInput(c->get()) == 0) break;
          bool any = false;
          while (PGnotify* note = PQnotifies(c->get())) {
            if (std::string_view(note->relname) == kAccountsChannel) {
              accounts_seen_.fetch_add(1);
            } else {
              any = true;
            }
            PQfreemem(note);
          }
          if (any) changed();
        } else if (n == 0) {
          changed();
        }
      }
      listening_ = false;
      if (!stop_) ReportDown(PQerrorMessage(c->get()));
    }
  }

  void Sleep(std::chrono::milliseconds d) {
    pollfd fd{wake_fd_, POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(d.count()));
  }

  PostgresOptions opts_;
  std::string where_;
  base::Mutex mu_;  // the connection below and its transactions
  std::optional<Conn> conn_ GUARDED_BY(mu_);
  int applied_ GUARDED_BY(mu_) = 0;  // schema version found or applied at the last connection
  Clock::time_point next_attempt_ GUARDED_BY(mu_){};
  std::chrono::milliseconds backoff_ GUARDED_BY(mu_){0};
  std::string last_error_ GUARDED_BY(mu_);
  std::optional<Error> needs_operator_ GUARDED_BY(mu_);  // why the database cannot be used
  // The readers' connections (Reading), once the writers' has found the schema in place.
  struct Reader {
    base::Mutex mu;
    std::optional<Conn> conn GUARDED_BY(mu);
    Clock::time_point next_attempt GUARDED_BY(mu){};
  };
  static constexpr std::chrono::seconds kReaderRetry{1};
  std::atomic<bool> schema_ready_{false};
  std::array<Reader, 4> readers_;
  std::atomic<size_t> next_reader_{0};
  std::atomic<bool> down_{false};
  bool begin_failed_ GUARDED_BY(mu_) = false;  // the last transaction failed at BEGIN
  bool commit_lost_ GUARDED_BY(mu_) = false;   // the last transaction lost its COMMIT's answer
  bool begun_ GUARDED_BY(mu_) = false;         // the running transaction's BEGIN was answered
  bool committed_ GUARDED_BY(mu_) = false;     // its body sent COMMIT, which was answered
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  // Whether the watcher listens now, and a count that moves whenever the local accounts
  // may have changed while it did: a notification, a change of this process, a new
  // connection (what came while there was none is not known).
  std::atomic<bool> listening_{false};
  std::atomic<uint64_t> accounts_seen_{0};
  int wake_fd_ = -1;
};

}  // namespace

std::shared_ptr<Database> OpenPostgres(PostgresOptions options) {
  return std::make_shared<Postgres>(std::move(options));
}

}  // namespace meritbook::storage
