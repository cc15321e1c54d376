// reply.h: the reply writers and request decoders every handler uses.
//
//   void API::handleX(Response& w, Request& r) {
//     FormMap f = PostMap(r);
//     if (f["act"].empty()) return WriteError(w, 400, "Unknown act");
//     WriteSuccess(w, json::Object{{"share_code", code}});
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpapi/form.h"
#include "httpapi/message.h"
#include "models/error.h"
#include "models/json.h"

namespace meritbook::httpapi {

namespace json = models::json;

inline constexpr uint64_t kMaxMemoryBody = 32ull << 20;  // 33,554,432 bytes
inline constexpr uint64_t kMaxFormBody = 10ull << 20;    // URL-encoded bodies

// WriteJson sets "Content-Type: application/json; charset=utf-8", the status, and the body:
// the value in compact reply form followed by one line feed. Other headers stay.
void WriteJson(Response& w, int status, const json::Value& v);

// WriteSharedJson is WriteJson for a reply rendered beforehand (with its final line feed)
// and shared with other replies: the server sends it without copying it for each.
void WriteSharedJson(Response& w, int status, std::shared_ptr<const std::string> json);

// WriteSuccess writes 200 {"ok":true,"result":"success"} merged with `extra` (an extra
// "ok" or "result" replaces the built-in one).
void WriteSuccess(Response& w, const json::Object& extra = {});

// WriteError writes the JSON error reply {"error": message} with `status`.
void WriteError(Response& w, int status, std::string_view message);
// WriteError writes {"error": e.message} with the status that e's code decides: invalid
// argument 400, unauthenticated 401, permission denied 403, not found 404, too large 413,
// internal (storage and other failures) 500.
void WriteError(Response& w, const models::Error& e);

// WritePlainError writes the plain-text error reply: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, and `text` plus one line feed.
void WritePlainError(Response& w, std::string_view text, int status);

// ReadBodyMap decodes a JSON body (when Content-Type contains "application/json" and the
// body is a JSON object) or else the form (URL-encoded body first, then the query). A JSON
// body nested more than 1,023 levels deep or with more than 2,000 member names is not read
// as one. Decoding holds little besides the body and the result.
FormMap ReadBodyMap(const Request& r);

// PostMap decodes the URL-encoded body fields (never the query), or when there are none the
// text fields of a multipart body.
FormMap PostMap(const Request& r);

// Query returns the first value of query parameter `key`, or `def` when absent or empty.
std::string Query(const Request& r, std::string_view key, std::string_view def = "");

}  // namespace meritbook::httpapi
