// params.h: a request's parameters, from the query or from the body.
//
//   FormMap f = PostMap(r);
//   if (f["act"].empty()) return WriteError(w, models::Error::InvalidArgument("Unknown act"));
//   std::string page = Query(r, "page", "1");
#pragma once

#include <string>
#include <string_view>

#include "http/form.h"
#include "http/message.h"

namespace meritbook::http {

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

}  // namespace meritbook::http
