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

// AppendNumber writes a double the way numbers in nested values have always been written:
// the shortest digits that read back the same, in plain decimal between 1e-6 and 1e21
// (padded with zeros, "12345678901234567000") and in exponent form outside ("1e+21", "1e-7").
void AppendNumber(std::string& out, double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.2345e+19": shortest digits, exponent
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    out += sci;
    return;
  }
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] == '-')
      out.push_back('-');
    else if (sci[i] != '.')
      digits.push_back(sci[i]);
  }
  const int n = static_cast<int>(digits.size());
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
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

// Hex4 reads the four hex digits of a \u escape at `s[i]`, or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Relax rewrites the two kinds of valid JSON that the parser refuses into equivalents it
// reads: an integer literal with more digits than 64 bits always hold gets ".0" (the same
// value, read as a double, as every number is), and a \u escape of a lone surrogate becomes
// \ufffd (the replacement character, which is what such an escape decodes to).
std::string Relax(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 64);
  bool in_string = false;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (in_string) {
      if (c == '"') in_string = false;
      if (c != '\\' || i + 1 >= body.size()) {
        out.push_back(c);
        ++i;
        continue;
      }
      int u = body[i + 1] == 'u' ? Hex4(body, i + 2) : -1;
      if (u < 0xD800 || u >= 0xE000) {
        out.append(body.substr(i, 2));  // any other escape, passed on whole
        i += 2;
        continue;
      }
      if (u < 0xDC00 && body.substr(i + 6).starts_with("\\u")) {
        int low = Hex4(body, i + 8);
        if (low >= 0xDC00 && low < 0xE000) {
          out.append(body.substr(i, 12));  // a proper pair
          i += 12;
          continue;
        }
      }
      out += "\\ufffd";
      i += 6;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i;
    bool integer = true;
    size_t digits = 0;
    for (; j < body.size(); ++j) {
      char d = body[j];
      if (d >= '0' && d <= '9') {
        ++digits;
      } else if (d == '.' || d == 'e' || d == 'E' || d == '+') {
        integer = false;
      } else if (d != '-') {
        break;
      }
    }
    out.append(body.substr(i, j - i));
    if (integer && digits >= 19) out += ".0";
    i = j;
  }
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
  simdjson::error_code err = parser.parse(padded).get(doc);
  if (err == simdjson::NUMBER_ERROR || err == simdjson::NUMBER_OUT_OF_RANGE ||
      err == simdjson::STRING_ERROR) {
    std::string relaxed = Relax(body);
    if (relaxed != body) {
      padded = simdjson::padded_string(relaxed);
      err = parser.parse(padded).get(doc);
    }
  }
  if (err != simdjson::SUCCESS) return std::nullopt;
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
  w.shared_body.reset();
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = json::Render(v, json::kReply);
  w.body.push_back('\n');
}

void WriteSharedJSON(Response& w, int status, std::shared_ptr<const std::string> json) {
  DropFile(w);
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body.clear();
  w.shared_body = std::move(json);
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
  w.shared_body.reset();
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
