/*
 * Each writer leaves the reply with one body source: it drops any streamed file or stream, then
 * fills either the reply's own body or the shared one and empties the other. A later write
 * therefore replaces the body and status of an earlier one, while headers it does not set stay.
 * Success and error replies both go through WriteJson.
 */
#include "http/reply.h"

#include <unistd.h>

#include <utility>

namespace meritbook::http {

namespace {

// DropFile closes a streamed file or body source that an earlier write put in the reply,
// which a JSON or plain reply replaces.
void DropFile(Response& w) {
  // Close before the reset, which discards the descriptor number; a negative fd means nothing is
  // open.
  if (w.file && w.file->fd >= 0) ::close(w.file->fd);
  w.file.reset();
  w.stream.reset();
}

}  // namespace

void WriteJson(Response& w, int status, const json::Value& v) {
  DropFile(w);
  w.shared_body.reset();
  w.shared_gzip.reset();
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = json::Render(v, json::kReply);
  w.body.push_back('\n');
}

void WriteSharedJson(Response& w, int status, std::shared_ptr<const std::string> json) {
  DropFile(w);
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body.clear();
  w.shared_body = std::move(json);
  w.shared_gzip.reset();
}

void WriteSharedJson(Response& w, int status, std::shared_ptr<const SharedGzip> json) {
  WriteSharedJson(w, status, json->plain());
  // This must follow the call above, which resets shared_gzip and still needs json before it is
  // moved.
  w.shared_gzip = std::move(json);
}

void WriteSuccess(Response& w, const json::Object& extra) {
  json::Object o{{"ok", true}, {"result", "success"}};
  // Extra {"result": "queued"} gives {"ok": true, "result": "queued"}.
  for (const auto& [key, value] : extra) o.insert_or_assign(key, value);
  WriteJson(w, 200, json::Value(std::move(o)));
}

int StatusOf(models::ErrorCode code) {
  using models::ErrorCode;
  // A value outside the listed codes also falls through to 500.
  switch (code) {
    case ErrorCode::kInvalidArgument:
      return 400;
    case ErrorCode::kUnauthenticated:
      return 401;
    case ErrorCode::kPermissionDenied:
      return 403;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kMethodNotAllowed:
      return 405;
    case ErrorCode::kTooLarge:
      return 413;
    case ErrorCode::kTooManyRequests:
      return 429;
    case ErrorCode::kUnavailable:
    case ErrorCode::kBusy:
    case ErrorCode::kNeedsOperator:
      return 503;
    case ErrorCode::kInternal:
    case ErrorCode::kAborted:
    // Not 503: a retry could store the change a second time.
    case ErrorCode::kOutcomeUnknown:
      break;
  }
  return 500;
}

void WriteError(Response& w, const models::Error& e) {
  // NotFound("not found") becomes a 404 with {"error":"not found"}.
  WriteJson(w, StatusOf(e.code), json::Value(json::Object{{"error", json::Value(e.message)}}));
}

void WritePlainError(Response& w, std::string_view text, int status) {
  DropFile(w);
  w.shared_body.reset();
  w.shared_gzip.reset();
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  // The text is copied, so the caller's view need not outlive the call.
  w.body.assign(text);
  w.body.push_back('\n');
}

}  // namespace meritbook::http
