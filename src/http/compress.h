// compress.h: gzip-compressed replies, for the requests whose Accept-Encoding allows it.
//
//   handler(w, r);
//   http::CompressReply(r, w);  // gzip when r accepts it and w is worth it; adds Vary
//
// A body shared between replies (a cached rendering) carries its SharedGzip, which compresses
// it once for every reply that shares it:
//
//   auto gz = std::make_shared<const http::SharedGzip>(std::move(rendering));
//   http::WriteSharedJson(w, 200, gz);
//
// Thread-safety: plain functions over their arguments; a SharedGzip is shared freely across
// threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/message.h"
#include "models/error.h"

namespace meritbook::http {

// kMinCompressBody: a body of at most this many bytes is sent as it is; compressing it saves
// less than the work and the gzip framing cost.
inline constexpr size_t kMinCompressBody = 1024;

// AcceptsGzip tells whether the Accept-Encoding field values (all of them, joined by ",")
// accept a gzip-coded reply. Codings compare without regard to case; "x-gzip" is gzip. The
// weight of gzip is that of its first "gzip" entry, else that of "*", else 0 (not accepted);
// a weight of 0 refuses. gzip is chosen unless "identity" (or "*" when "identity" is not
// named) is preferred by a higher weight. An entry with a malformed weight counts as absent.
// An empty or absent field accepts only the reply as it is.
bool AcceptsGzip(std::string_view accept_encoding);
bool AcceptsGzip(const Headers& request_headers);

// IsCompressibleType tells whether a reply of this Content-Type is text that compresses:
// text/*, application/json, application/javascript, application/xml, image/svg+xml, and any
// application/*+json or application/*+xml. Parameters and letter case do not matter.
bool IsCompressibleType(std::string_view content_type);

// MayCompress tells whether the reply `w` to `r` is gzip-coded when the request accepts it,
// so that its form depends on Accept-Encoding: not for HEAD, a status without a body (1xx,
// 204, 304), a reply that streams a file or a body source, a reply already content-coded, a body of
// at most kMinCompressBody bytes, or a type IsCompressibleType refuses.
bool MayCompress(const Request& r, const Response& w);

// Gzip compresses `data` into one gzip member. Fails (kInternal) only when memory for the
// compressor runs out.
models::Result<std::string> Gzip(std::string_view data);

// CompressReply adds "Accept-Encoding" to the reply's Vary when MayCompress, and then, when
// `r` accepts gzip, replaces the body by its gzip form and sets "Content-Encoding: gzip".
// A shared body with a matching `shared_gzip` is replaced by that SharedGzip's form (made
// once); any other body is compressed here. A body that does not shrink, or a failed
// compression, leaves the reply as it is (with its Vary).
void CompressReply(const Request& r, Response& w);

// SharedGzip is a body shared between replies (Response::shared_body) together with its gzip
// form, made by the first reply that asks for it and kept for the others.
class SharedGzip {
 public:
  explicit SharedGzip(std::shared_ptr<const std::string> plain);
  SharedGzip(const SharedGzip&) = delete;
  SharedGzip& operator=(const SharedGzip&) = delete;

  // plain is the body as it is.
  const std::shared_ptr<const std::string>& plain() const { return plain_; }

  // Compressed gives the gzip form of plain(), or nullptr when it does not shrink or cannot be
  // made. The first caller compresses; callers at the same time wait for it.
  std::shared_ptr<const std::string> Compressed() const;

 private:
  const std::shared_ptr<const std::string> plain_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const std::string> gzip_;
};

}  // namespace meritbook::http
