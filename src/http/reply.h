// reply.h: the reply writers every handler uses.
//
//   if (f["act"].empty()) return WriteError(w, models::Error::InvalidArgument("Unknown act"));
//   WriteSuccess(w, json::Object{{"share_code", code}});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/compress.h"
#include "http/message.h"
#include "models/error.h"
#include "models/json.h"

namespace meritbook::http {

namespace json = models::json;

// WriteJson sets "Content-Type: application/json; charset=utf-8", the status, and the body:
// the value in compact reply form followed by one line feed. Other headers stay.
void WriteJson(Response& w, int status, const json::Value& v);

// WriteSharedJson is WriteJson for a reply rendered beforehand (with its final line feed)
// and shared with other replies: the server sends it without copying it for each.
void WriteSharedJson(Response& w, int status, std::shared_ptr<const std::string> json);
// WriteSharedJson with the rendering's SharedGzip sends its plain form, and its gzip form
// (made once for all the replies sharing it) to requests that accept gzip.
void WriteSharedJson(Response& w, int status, std::shared_ptr<const SharedGzip> json);

// WriteSuccess writes 200 {"ok":true,"result":"success"} merged with `extra` (an extra
// "ok" or "result" replaces the built-in one).
void WriteSuccess(Response& w, const json::Object& extra = {});

// StatusOf is the reply status of an error code. It is the one table that maps codes to
// statuses: invalid argument 400, unauthenticated 401, permission denied 403, not found 404,
// method not allowed 405, too large 413, too many requests 429, unavailable, busy and
// needs-operator 503; internal, aborted and outcome-unknown 500.
int StatusOf(models::ErrorCode code);

// WriteError writes the JSON error reply {"error": e.message} with the status that e's code
// decides (StatusOf).
void WriteError(Response& w, const models::Error& e);

// WritePlainError writes the plain-text error reply: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, and `text` plus one line feed.
void WritePlainError(Response& w, std::string_view text, int status);

}  // namespace meritbook::http
