// pg_connection.cc: the libpq connection (pg_connection.h), the classification of a failed
// statement by its SQLSTATE, and the names and masked texts of connection strings that the
// log and the storage report show (postgres.h).
#include "storage/pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "base/text.h"
#include "storage/postgres.h"

namespace meritbook::storage {

using models::Error;
using models::Fail;
using models::Ok;
using models::Result;
using models::Status;

// ---- the connection ----

Result<PgResult> Conn::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  PgResult r(PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0));
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN) return r;
  return Fail(LastError(r.get()));
}

Status Conn::Script(const char* sql) {
  PgResult r(PQexec(c_, sql));
  if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return Ok();
  return Fail(LastError(r.get()));
}

Status Conn::Run(const std::string& sql, const std::vector<Param>& params) {
  auto r = Exec(sql, params);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<PgResult>> Conn::Pipeline(std::span<const Statement> statements) {
  // In batches: a change of thousands of rows (a register of students) waits for the
  // replies of one batch at a time.
  constexpr size_t kBatch = 256;
  if (statements.size() > kBatch) {
    std::vector<PgResult> all;
    all.reserve(statements.size());
    for (size_t from = 0; from < statements.size(); from += kBatch) {
      auto part = Pipeline(statements.subspan(from, std::min(kBatch, statements.size() - from)));
      if (!part) return Fail(part.error());
      std::move(part->begin(), part->end(), std::back_inserter(all));
    }
    return all;
  }
  if (PQenterPipelineMode(c_) != 1) return Fail(LastError(nullptr));
  // What each result answers, in the order sent: a statement (null) or the preparing of
  // the named one.
  std::vector<const char*> sent;
  sent.reserve(statements.size());
  std::vector<const char*> values;
  for (const Statement& st : statements) {
    values.clear();
    for (const Param& p : st.params) values.push_back(p ? p->c_str() : nullptr);
    const int n = static_cast<int>(values.size());
    int ok = 0;
    if (st.name == nullptr) {
      ok = PQsendQueryParams(c_, st.sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
    } else {
      const std::string_view name = st.name;
      const bool preparing = std::any_of(sent.begin(), sent.end(),
                                         [&](const char* s) { return s != nullptr && name == s; });
      if (!prepared_.contains(name) && !preparing) {
        if (PQsendPrepare(c_, st.name, st.sql.c_str(), n, nullptr) != 1) return Fail(Abandon());
        sent.push_back(st.name);
      }
      ok = PQsendQueryPrepared(c_, st.name, n, values.data(), nullptr, nullptr, 0);
    }
    if (ok != 1) return Fail(Abandon());
    sent.push_back(nullptr);
  }
  if (PQpipelineSync(c_) != 1) return Fail(Abandon());
  std::vector<PgResult> out;
  out.reserve(statements.size());
  std::optional<Error> failed;
  size_t answered = 0;
  for (;;) {
    PgResult r(PQgetResult(c_));
    if (!r) {
      if (PQstatus(c_) != CONNECTION_OK) return Fail(LastError(nullptr));
      continue;  // the end of one statement's results
    }
    const ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_PIPELINE_SYNC) break;
    const char* prepares = answered < sent.size() ? sent[answered] : nullptr;
    ++answered;
    if (st == PGRES_COMMAND_OK && prepares != nullptr) {
      prepared_.emplace(prepares);  // prepared statements outlive a rolled-back transaction
    } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      out.push_back(std::move(r));
    } else if (st != PGRES_PIPELINE_ABORTED && !failed) {
      failed = LastError(r.get());
      if (failed->code == models::ErrorCode::kUnavailable) return Fail(*failed);
    }
  }
  PQexitPipelineMode(c_);
  if (failed) return Fail(*failed);
  if (out.size() != statements.size()) {
    return Fail(Error::Internal("database: " + std::to_string(out.size()) + " results for " +
                                std::to_string(statements.size()) + " statements"));
  }
  return out;
}

Error Conn::Abandon() {
  Error e = LastError(nullptr);
  PQfinish(c_);
  c_ = nullptr;
  return Error::Unavailable(e.message);
}

Error Conn::LastError(const PGresult* r) const {
  std::string msg = r != nullptr ? PQresultErrorMessage(r) : "";
  if (msg.empty()) msg = PQerrorMessage(c_);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (PQstatus(c_) != CONNECTION_OK) return Error::Unavailable("database unavailable: " + msg);
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const models::ErrorCode code = SqlStateCode(state != nullptr ? state : "");
  if (code == models::ErrorCode::kUnavailable)
    return Error::Unavailable("database unavailable: " + msg);
  return Error{code, "database: " + msg};
}

namespace {

// Readable tells whether libpq can read `url`. Its own complaint is never shown: it quotes
// the offending part, which may be the password.
bool Readable(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return false;
  PQconninfoFree(opts);
  return true;
}

// The connection settings; the URL's own settings win over the defaults given here.
constexpr const char* kConnectKeys[] = {"connect_timeout", "fallback_application_name", "dbname",
                                        "client_encoding", nullptr};
std::vector<const char*> ConnectValues(const std::string& url) {
  return {"5", "meritbook", url.c_str(), "UTF8", nullptr};
}

// WaitFor waits until the connection's socket is ready for `events` or `deadline` passes.
bool WaitFor(const Conn& c, short events, Clock::time_point deadline) {
  pollfd fd{PQsocket(c.get()), events, 0};
  for (;;) {
    const int left = Remaining(deadline);
    if (left == 0) return false;
    const int n = ::poll(&fd, 1, left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Result<Conn> Connect(const std::string& url) {
  if (!Readable(url)) {
    return Fail(Error::Unavailable("database unavailable: the connection string cannot be read"));
  }
  const std::vector<const char*> values = ConnectValues(url);
  Conn c(PQconnectdbParams(kConnectKeys, values.data(), 1));
  if (c.get() == nullptr) return Fail(Error::Unavailable("database unavailable: out of memory"));
  if (!c.ok()) return Fail(c.LastError(nullptr));
  // Notices ("relation ... already exists, skipping") are for people at a console.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

int Remaining(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

Result<Conn> ConnectBy(const std::string& url, Clock::time_point deadline) {
  const std::vector<const char*> values = ConnectValues(url);
  Conn c(PQconnectStartParams(kConnectKeys, values.data(), 1));
  if (c.get() == nullptr) return Fail(Error::Unavailable("database unavailable: out of memory"));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (PQstatus(c.get()) != CONNECTION_BAD && st != PGRES_POLLING_OK &&
         st != PGRES_POLLING_FAILED) {
    if (!WaitFor(c, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
      return Fail(Error::Unavailable("database unavailable: timed out"));
    }
    st = PQconnectPoll(c.get());
  }
  if (!c.ok()) return Fail(c.LastError(nullptr));
  return c;
}

Result<PgResult> ExecBy(Conn& c, const std::string& sql, const std::vector<Param>& params,
                        Clock::time_point deadline) {
  std::vector<const char*> values;
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (PQsendQueryParams(c.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0) != 1) {
    return Fail(c.LastError(nullptr));
  }
  PgResult last;
  for (;;) {
    while (PQisBusy(c.get()) != 0) {
      if (!WaitFor(c, POLLIN, deadline)) {
        return Fail(Error::Unavailable("database unavailable: timed out"));
      }
      if (PQconsumeInput(c.get()) == 0) return Fail(c.LastError(nullptr));
    }
    PGresult* r = PQgetResult(c.get());
    if (r == nullptr) break;
    last.reset(r);
  }
  const ExecStatusType st = last ? PQresultStatus(last.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return last;
  return Fail(c.LastError(last.get()));
}

std::string Value(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

Result<int64_t> Int(const PGresult* r, int row, int col) {
  if (row >= PQntuples(r) || col >= PQnfields(r)) {
    return Fail(Error::Internal("database: a row or column expected is missing"));
  }
  const char* s = PQgetvalue(r, row, col);
  const char* end = s + PQgetlength(r, row, col);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s, end, v);
  if (ec != std::errc() || p != end) {
    return Fail(Error::Internal(std::string("database: not an integer: ") + s));
  }
  return v;
}

std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& s : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// ---- failures and the texts that name a database ----

models::ErrorCode SqlStateCode(std::string_view sqlstate) {
  using models::ErrorCode;
  struct StateCode {
    std::string_view state;  // a whole state, or a class: its first two characters
    ErrorCode code;
  };
  static constexpr StateCode kCodes[] = {
      {"08", ErrorCode::kUnavailable},     // connection exception
      {"57P01", ErrorCode::kUnavailable},  // admin shutdown
      {"57P02", ErrorCode::kUnavailable},  // crash shutdown
      {"57P03", ErrorCode::kUnavailable},  // cannot connect now
      {"53300", ErrorCode::kUnavailable},  // too many connections
      {"40001", ErrorCode::kAborted},      // serialization failure
      {"40P01", ErrorCode::kAborted},      // deadlock detected
  };
  if (sqlstate.size() != 5) return ErrorCode::kInternal;
  for (const StateCode& row : kCodes) {
    if (row.state.size() == 2 ? sqlstate.starts_with(row.state) : sqlstate == row.state) {
      return row.code;
    }
  }
  return ErrorCode::kInternal;
}

std::string DescribeDatabase(std::string_view url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(url).c_str(), &err);
  if (opts == nullptr) {
    if (err != nullptr) PQfreemem(err);
    return "(unreadable connection string)";
  }
  std::string host, port, db;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view k = o->keyword;
    if (k == "host" || (k == "hostaddr" && host.empty())) host = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") db = o->val;
  }
  PQconninfoFree(opts);
  std::string out = host.empty() ? "localhost" : host;
  if (!port.empty()) out += ":" + port;
  return out + "/" + (db.empty() ? "(default)" : db);
}

namespace {

constexpr std::string_view kMask = "***";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ReplaceAll replaces every occurrence of `what` in `text` by the mask.
void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kMask.size())) {
    text.replace(at, what.size(), kMask);
  }
}

// UriPassword: the password of a URI as written, from the first ":" after "://" to the last
// "@" before the query, or none. Generous on purpose: a password holding a raw "@" or "/"
// is masked whole.
std::optional<std::pair<size_t, size_t>> UriPassword(std::string_view text, size_t scheme_end) {
  size_t end = text.size();
  for (size_t i = scheme_end; i < text.size(); ++i) {
    if (IsBlank(text[i]) || text[i] == '"' || text[i] == '\'' || text[i] == '?') {
      end = i;
      break;
    }
  }
  const size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < scheme_end) return std::nullopt;
  const size_t colon = text.substr(0, at).find(':', scheme_end);
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{colon + 1, at};
}

// MaskUris masks the password of every URI in `text`.
void MaskUris(std::string& text) {
  for (size_t from = 0;;) {
    const size_t scheme = text.find("://", from);
    if (scheme == std::string::npos) return;
    from = scheme + 3;
    if (auto pw = UriPassword(text, from)) {
      text.replace(pw->first, pw->second - pw->first, kMask);
      from = pw->first + kMask.size();
    }
  }
}

// MaskSettings masks the value of every "password" setting in `text`: key=value form, with
// blanks around "=" and a value in single quotes (with backslash escapes), as libpq reads
// them, and the same in a URI's query. A value without quotes ends at a blank.
void MaskSettings(std::string& text) {
  constexpr std::string_view kKey = "password";
  for (size_t from = 0;;) {
    size_t key = std::string::npos;
    for (size_t i = from; i + kKey.size() <= text.size(); ++i) {
      if (base::EqualsIgnoreCase(std::string_view(text).substr(i, kKey.size()), kKey)) {
        key = i;
        break;
      }
    }
    if (key == std::string::npos) return;
    size_t i = key + kKey.size();
    from = i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t start = i;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
      }
      if (i < text.size()) ++i;  // the closing quote
    } else {
      while (i < text.size() && !IsBlank(text[i])) ++i;
    }
    if (i == start) continue;
    text.replace(start, i - start, kMask);
    from = start + kMask.size();
  }
}

}  // namespace

std::string MaskPassword(std::string_view text, std::string_view url) {
  std::string out(text);
  // The password of `url` itself, which libpq's complaints quote without its context.
  const std::string u(url);
  if (const size_t scheme = u.find("://"); scheme != std::string::npos) {
    if (auto pw = UriPassword(u, scheme + 3)) {
      ReplaceAll(out, std::string_view(u).substr(pw->first, pw->second - pw->first));
    }
  }
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(u.c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val != nullptr && std::string_view(o->keyword) == "password") ReplaceAll(out, o->val);
    }
    PQconninfoFree(opts);
  }
  if (err != nullptr) PQfreemem(err);
  MaskUris(out);
  MaskSettings(out);
  return out;
}

}  // namespace meritbook::storage
