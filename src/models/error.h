// error.h: the error value that crosses module boundaries.
//
// Every fallible operation returns `Result<T>` (std::expected<T, Error>) or `Status`.
// An Error carries a canonical code, which decides the reply that reports it (the HTTP
// layer maps codes to statuses in one place, http::StatusOf), and the text that
// replies and logs show.
//
//   models::Status s = store.Update(fn);
//   if (!s) return WriteError(w, s.error());
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

#include "base/file.h"

namespace meritbook::models {

// ErrorCode is the kind of an error; the HTTP layer turns it into a status (in brackets).
enum class ErrorCode {
  kInvalidArgument,   // 400
  kUnauthenticated,   // 401
  kPermissionDenied,  // 403
  kNotFound,          // 404
  kMethodNotAllowed,  // 405
  kTooLarge,          // 413: more than a configured cap allows
  kTooManyRequests,   // 429: the client must pause (sign-in attempts)
  kInternal,          // 500: storage and other failures
  kUnavailable,       // 503: the database holding the dataset cannot be reached
  kBusy,              // 503: this server has no room for the request now (connections, archives)
  kNeedsOperator,     // 503: the database cannot be used until an operator acts; never retried
  kAborted,           // 500: the database undid a transaction to settle a conflict with another
  kOutcomeUnknown,    // 500: a change whose commit could be neither confirmed nor ruled out
};

// Error is a code plus the text shown to callers.
struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;

  static Error InvalidArgument(std::string msg) {
    return {ErrorCode::kInvalidArgument, std::move(msg)};
  }
  static Error Unauthenticated(std::string msg) {
    return {ErrorCode::kUnauthenticated, std::move(msg)};
  }
  static Error PermissionDenied(std::string msg) {
    return {ErrorCode::kPermissionDenied, std::move(msg)};
  }
  static Error NotFound(std::string msg) { return {ErrorCode::kNotFound, std::move(msg)}; }
  static Error MethodNotAllowed(std::string msg) {
    return {ErrorCode::kMethodNotAllowed, std::move(msg)};
  }
  static Error TooLarge(std::string msg) { return {ErrorCode::kTooLarge, std::move(msg)}; }
  static Error TooManyRequests(std::string msg) {
    return {ErrorCode::kTooManyRequests, std::move(msg)};
  }
  static Error Internal(std::string msg) { return {ErrorCode::kInternal, std::move(msg)}; }
  static Error Unavailable(std::string msg) { return {ErrorCode::kUnavailable, std::move(msg)}; }
  static Error Busy(std::string msg) { return {ErrorCode::kBusy, std::move(msg)}; }
  static Error NeedsOperator(std::string msg) {
    return {ErrorCode::kNeedsOperator, std::move(msg)};
  }
  static Error Aborted(std::string msg) { return {ErrorCode::kAborted, std::move(msg)}; }
  static Error OutcomeUnknown(std::string msg) {
    return {ErrorCode::kOutcomeUnknown, std::move(msg)};
  }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// ErrnoError turns an errno value into an Error whose text names the operation and the path,
// in the form "<op> <path>: <strerror>" (for example "open /x/data.json: permission denied").
// This is the only place where errno becomes an Error.
Error ErrnoError(std::string_view op, std::string_view path, int err = errno);
// ErrnoError of a failed file operation: the same text from the call, path and errno it names.
inline Error ErrnoError(const base::FileError& e) { return ErrnoError(e.op, e.path, e.err); }

}  // namespace meritbook::models
