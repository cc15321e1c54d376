#include "httpapi/reply.h"

#include <unistd.h>

#include <simdjson.h>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "httpapi/body_internal.h"
#include "httpapi/multipart.h"

namespace meritbook::httpapi {

namespace {

// DropFile closes a streamed file that an earlier write put in the reply, which a JSON or
// plain reply replaces.
void DropFile(Response& w) {
  if (w.file && w.file->fd >= 0) ::close(w.file->fd);
  w.file.reset();
}

// NumberText writes a double the way the Go-era clients expect numbers in nested values:
// the shortest text that reads back the same, in plain decimal between 1e-6 and 1e21 and in
// exponent form outside ("1e+21", "1e-7").
void AppendNumber(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string text(s);
  if (exp) {
    // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

// NumberOf reads any JSON number as a double, as every number passes through one.
double NumberOf(const simdjson::dom::element& e) {
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(int64_t(e.get_int64().value_unsafe()));
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(uint64_t(e.get_uint64().value_unsafe()));
    default:
      return double(e.get_double().value_unsafe());
  }
}

// AppendCompact writes a decoded value as compact JSON: object keys sorted (a repeated key
// keeps its last value), "<", ">" and "&" escaped.
void AppendCompact(std::string& out, const simdjson::dom::element& e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      std::map<std::string_view, simdjson::dom::element> members;
      for (auto kv : simdjson::dom::object(e.get_object().value_unsafe())) {
        members.insert_or_assign(kv.key, kv.value);
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        models::json::AppendEscaped(out, key, true);
        out.push_back(':');
        AppendCompact(out, value);
      }
      out.push_back('}');
      return;
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (simdjson::dom::element v : simdjson::dom::array(e.get_array().value_unsafe())) {
        if (!first) out.push_back(',');
        first = false;
        AppendCompact(out, v);
      }
      out.push_back(']');
      return;
    }
    case element_type::STRING:
      models::json::AppendEscaped(out, e.get_string().value_unsafe(), true);
      return;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      AppendNumber(out, NumberOf(e));
      return;
    case element_type::BOOL:
      out += e.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::NULL_VALUE:
      out += "null";
      return;
  }
}

std::string toString(const simdjson::dom::element& e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: {
      double d = std::trunc(NumberOf(e));
      // 2^63 is exact as a double; anything outside [-2^63, 2^63) does not fit.
      constexpr double kLimit = 9223372036854775808.0;
      int64_t v = d >= -kLimit && d < kLimit ? static_cast<int64_t>(d)
                                             : std::numeric_limits<int64_t>::min();
      return std::to_string(v);
    }
    case element_type::BOOL:
      return e.get_bool().value_unsafe() ? "1" : "0";
    case element_type::NULL_VALUE:
      return "null";
    case element_type::ARRAY:
    case element_type::OBJECT:
      break;
  }
  std::string out;
  AppendCompact(out, e);
  return out;
}

// DecodeJsonObject gives the members of a JSON object body, an empty map for the literal
// null, and nullopt for anything else.
std::optional<FormMap> DecodeJsonObject(std::string_view body) {
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the whole body.
  std::string sanitized;
  if (!models::json::IsValidUtf8(body)) {
    sanitized = models::json::SanitizeUtf8(body);
    body = sanitized;
  }
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  if (doc.is_null()) return FormMap{};
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  FormMap out;
  for (auto kv : obj) out.insert_or_assign(std::string(kv.key), toString(kv.value));
  return out;
}

void CopyFirst(const FormValues& from, FormMap& to) {
  for (const auto& [key, values] : from.values) {
    if (!values.empty()) to.emplace(key, values.front());  // emplace keeps an earlier value
  }
}

}  // namespace

void WriteJSON(Response& w, int status, const json::Value& v) {
  DropFile(w);
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = json::Render(v, json::kReply);
  w.body.push_back('\n');
}

void WriteSuccess(Response& w, const json::Object& extra) {
  json::Object o{{"ok", true}, {"result", "success"}};
  for (const auto& [key, value] : extra) o.insert_or_assign(key, value);
  WriteJSON(w, 200, json::Value(std::move(o)));
}

void WriteError(Response& w, int status, std::string_view message) {
  WriteJSON(w, status, json::Value(json::Object{{"error", json::Value(message)}}));
}

void PlainError(Response& w, std::string_view text, int status) {
  DropFile(w);
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(text);
  w.body.push_back('\n');
}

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

}  // namespace meritbook::httpapi
