// serve_file.h: writing a file from disk as the whole reply.
//
//   std::string path = ...;  // a file the caller has found and may hand out
//   if (!path.empty()) ServeFile(w, path);
//
// The reply carries the open file, not its content: the server streams it, so a download
// of any size costs no memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"

namespace meritbook::http {

// ServeFile writes the regular file at `path` as a 200 reply: "Content-Type" by the
// lower-cased extension ("application/octet-stream" when unknown), "Content-Length",
// "Content-Disposition: inline; filename=\"<base name>\"" ("attachment" for types a browser
// would run: pages, scripts, SVG, XML), "X-Content-Type-Options: nosniff", "Last-Modified"
// (unless the time is the epoch), "Accept-Ranges: bytes". Range and conditional request headers are
// not consulted. A file that cannot be opened, or is not a regular file, gives the plain-text "404
// page not found". Removes any Content-Security-Policy and Cross-Origin-Resource-Policy header.
// Takes no lock.
void ServeFile(Response& w, const std::string& path);

// MediaTypeByExtension gives the media type of an extension (".pdf", any letter case), or
// "" when the table has none.
std::string_view MediaTypeByExtension(std::string_view ext);

}  // namespace meritbook::http
