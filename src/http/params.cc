#include "http/params.h"

#include <optional>
#include <string>
#include <utility>

#include "http/body_internal.h"
#include "http/json_body.h"
#include "http/multipart.h"

namespace meritbook::http {

namespace {

void CopyFirst(const FormValues& from, FormMap& to) {
  for (const auto& [key, values] : from.values) {
    if (!values.empty()) to.emplace(key, values.front());  // emplace keeps an earlier value
  }
}

}  // namespace

FormMap ReadBodyMap(const Request& r) {
  if (r.headers.Get("Content-Type").find("application/json") != std::string_view::npos) {
    // The server holds such a body in memory, bounded; a spilled one is read to that bound.
    std::string storage;
    std::string_view body;
    if (internal::ReadBodyPrefix(r, kMaxMemoryBody, storage, body)) {
      if (std::optional<FormMap> m = DecodeJsonObject(body)) return std::move(*m);
    }
  }
  const ParsedForm& f = r.Form();
  FormMap out;
  CopyFirst(f.body, out);  // a body field wins over a query parameter of the same name
  CopyFirst(f.query, out);
  return out;
}

FormMap PostMap(const Request& r) {
  FormMap out;
  const ParsedForm& f = r.Form();
  if (!f.error) CopyFirst(f.body, out);
  if (!out.empty()) return out;
  models::Result<MultipartForm> mp = ParseMultipart(r);
  if (!mp) return out;
  CopyFirst(mp->values, out);
  return out;
}

std::string Query(const Request& r, std::string_view key, std::string_view def) {
  FormValues q;
  ParseUrlEncoded(r.raw_query, q);  // a malformed pair is skipped; the others still count
  const std::string* v = q.First(key);
  if (v == nullptr || v->empty()) return std::string(def);
  return *v;
}

}  // namespace meritbook::http
