// header_rules.h: the server's rules on header fields: which request framings it accepts,
// which reply fields it writes itself, and how a handler's fields are made safe to send.
// They serve the server's session; handlers never need them.
//
//   if (int refuse = server::TransferCodingProblem(req.headers, parser.chunked()); refuse != 0)
//     ... answer `refuse` and close ...
//   if (server::IsValidFieldName(name) && !server::IsFramingField(name))
//     res.insert(name, server::SafeFieldValue(value));
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace meritbook::server {

// IsValidFieldName tells whether `name` can stand as a header field's name: one or more
// token characters. A reply field with any other name is left out.
bool IsValidFieldName(std::string_view name);

// SafeFieldValue gives `value` with CR, LF and NUL written as blanks: a line break in a header
// value would let its text start a header of its own.
std::string SafeFieldValue(std::string_view value);

// IsFramingField tells whether `name` is one of the fields that frame a reply
// (Content-Length, Transfer-Encoding, Connection, in any case). The server writes those
// itself, so a handler's own values for them are dropped.
bool IsFramingField(std::string_view name);

// TransferCodingProblem checks the Transfer-Encoding fields of a request whose parser found
// (`chunked`) or did not find a final "chunked" coding. Where a request ends is known only
// from Content-Length or a final "chunked", and any other coding is refused, so that this
// server and a proxy in front of it never disagree about where one request ends and the next
// begins (request smuggling). Returns the status to refuse with: 400 when the body's length
// cannot be determined, 501 for a coding this server does not decode; 0 when the request
// may be read.
int TransferCodingProblem(const http::Headers& headers, bool chunked);

}  // namespace meritbook::server
