/*
 * Checks and splits request targets, decodes form fields on demand, edits header lists and hands
 * an open reply file from one response to another. Parse yields a decoded path and a raw query,
 * which Form later combines with the fields of the body. ReadBodyPrefix hides from the form code
 * whether the body sits in memory or in a file, and caps how much is taken. A Response owns its
 * descriptor: a move empties the source, and destruction closes what is left.
 */
#include "http/message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/posix.h"
#include "base/text.h"
#include "http/body_internal.h"
#include "http/form.h"

namespace meritbook::http {

namespace {

bool HasControlChar(std::string_view s) {
  for (char c : s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare below 0x20 and
    // UTF-8 text would be refused.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// SplitTarget separates the path part of a request target from its query. Origin form
// ("/a?b"), absolute form ("http://host/a?b") and "*" are accepted; anything else is not.
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  // Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c". Both results are views
  // into target.
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path == "*" || path.starts_with('/')) return true;
  // Searching path, not target, keeps a "://" inside the query from passing for a scheme.
  size_t scheme_end = path.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  for (char c : path.substr(0, scheme_end)) {
    if (!base::IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  size_t slash = path.find('/', scheme_end + 3);
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  return true;
}

bool IsBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Problems set f.error instead of stopping, so the query is still parsed when the body fails. A
// body without a Content-Type is skipped without an error.
ParsedForm BuildForm(const Request& r) {
  ParsedForm f;
  if (IsBodyMethod(r.method)) {
    std::string_view ct = r.headers.Get("Content-Type");
    if (!ct.empty()) {
      MediaType mt = ParseMediaType(ct);
      if (!mt.valid) f.error = true;
      if (mt.type == "application/x-www-form-urlencoded") {
        std::string storage;
        std::string_view body;
        if (!internal::ReadBodyPrefix(r, kMaxFormBody, storage, body)) {
          f.error = true;  // too large: none of it counts
        } else if (!ParseUrlEncoded(body, f.body)) {
          f.error = true;
        }
      }
    }
  }
  if (!ParseUrlEncoded(r.raw_query, f.query)) f.error = true;
  return f;
}

// The reset makes a second call harmless; a stale number could by then belong to another open
// file.
void CloseFile(std::optional<FileBody>& file) {
  if (file && file->fd >= 0) ::close(file->fd);
  file.reset();
}

}  // namespace

// ---- Headers

std::string_view Headers::Get(std::string_view name) const {
  // An absent field and one with an empty value look the same here; Has tells them apart.
  for (const auto& [k, v] : fields_) {
    if (base::EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (base::EqualsIgnoreCase(field.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!base::EqualsIgnoreCase(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->first = name;
      it->second = value;
      placed = true;
      ++it;
    } else {
      // erase gives the element after the removed one, so this branch must not advance. Setting A
      // to 9 in A:1, B:2, a:3 leaves A:9, B:2.
      it = fields_.erase(it);
    }
  }
  if (!placed) Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualsIgnoreCase(f.first, name); });
}

// ---- Request

std::optional<Request> Request::Parse(std::string method, std::string target) {
  if (HasControlChar(target)) return std::nullopt;
  std::string_view raw_path, query;
  if (!SplitTarget(target, raw_path, query)) return std::nullopt;
  std::optional<std::string> path = PercentDecode(raw_path, false);
  if (!path) return std::nullopt;
  Request r;
  r.method = std::move(method);
  r.path = std::move(*path);
  r.raw_query = std::string(query);
  // Moved last, because raw_path and query are views into target.
  r.target = std::move(target);
  return r;
}

Request Request::Make(std::string method, std::string target) {
  // Parse receives copies, which leaves method and target intact for the fallback below.
  if (std::optional<Request> r = Parse(method, target)) return std::move(*r);
  // Not well-formed after all: keep the path as written rather than fail a test set-up.
  Request r;
  size_t q = target.find('?');
  r.method = std::move(method);
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.target = std::move(target);
  return r;
}

// Changes to the body, headers or query after the first call are not seen, as form_ is never
// rebuilt.
const ParsedForm& Request::Form() const {
  // One request is served by one thread at a time, so the first caller parses and every
  // later caller (token extraction, then the handler) shares that parse.
  if (!form_) form_ = std::make_shared<const ParsedForm>(BuildForm(*this));
  return *form_;
}

// ---- Response

Response::Response(Response&& o) noexcept
    : status(o.status),
      headers(std::move(o.headers)),
      body(std::move(o.body)),
      shared_body(std::move(o.shared_body)),
      shared_gzip(std::move(o.shared_gzip)),
      file(std::exchange(o.file, std::nullopt)),
      stream(std::move(o.stream)),
      close(o.close) {}

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    CloseFile(file);
    status = o.status;
    headers = std::move(o.headers);
    body = std::move(o.body);
    shared_body = std::move(o.shared_body);
    shared_gzip = std::move(o.shared_gzip);
    // Moving an optional leaves the source engaged, so a plain move would have both responses
    // close the same descriptor.
    file = std::exchange(o.file, std::nullopt);
    stream = std::move(o.stream);
    close = o.close;
  }
  return *this;
}

Response::~Response() { CloseFile(file); }

// ---- Body access for the decoders

namespace internal {

bool ReadBodyPrefix(const Request& r, uint64_t limit, std::string& storage,
                    std::string_view& data) {
  // A non-empty in-memory body wins over body_file. With neither, data is empty and the result
  // true.
  if (!r.body_file || !r.body.empty()) {
    data = r.body;
    if (data.size() > limit) {
      data = data.substr(0, limit);
      return false;
    }
    return true;
  }
  storage.clear();
  data = {};
  int fd = ::open(r.body_file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unreadable: no data, as with a failed read
  bool over = false;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = base::ReadRetry(fd, buf, sizeof buf);
    if (n <= 0) break;
    // storage never outgrows limit, so this cannot wrap. A body of exactly limit bytes brings room
    // to 0, then the next read finds the end and the result is true; one more byte sets over.
    uint64_t room = limit - storage.size();
    if (static_cast<uint64_t>(n) > room) {
      storage.append(buf, room);
      over = true;
      break;
    }
    storage.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Taken after the last append, since growing storage may move its bytes.
  data = storage;
  return !over;
}

}  // namespace internal

}  // namespace meritbook::http
