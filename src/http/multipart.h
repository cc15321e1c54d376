// multipart.h: multipart/form-data bodies (RFC 7578), parsed in place.
//
// The body may be in memory or spilled to a file by the server; either way it is scanned
// in small windows and never loaded whole. Text fields are copied into memory (bounded by
// kMaxMultipartText); file parts stay where they are, as byte ranges of the body, and are
// copied out on demand:
//
//   models::Result<MultipartForm> form = ParseMultipart(r);
//   if (!form) return WriteError(w, models::Error::InvalidArgument("No file"));
//   const MultipartFile* f = form->FirstFile("file");
//   if (f) models::Status s = CopyFilePart(r, *f, out_fd, target_path);
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/form.h"
#include "http/message.h"
#include "models/error.h"

namespace meritbook::http {

// Bounds that keep a hostile body from costing more than a fixed amount of memory.
inline constexpr uint64_t kMaxMultipartText = 32ull << 20;  // all text fields together
inline constexpr size_t kMaxMultipartParts = 1000;
inline constexpr size_t kMaxPartHeader = 16 * 1024;  // one part's header block

// MultipartFile: one file part, left in place in the request body.
struct MultipartFile {
  std::string field;         // the form field name
  std::string filename;      // as the client sent it; may hold a path
  std::string content_type;  // the part's "Content-Type", "" when absent
  uint64_t offset = 0;       // where the content starts in the body
  uint64_t size = 0;         // content length in bytes
};

// MultipartForm: the fields of a multipart body, in the order received.
struct MultipartForm {
  FormValues values;                 // text fields: parts without a file name
  std::vector<MultipartFile> files;  // parts with a non-empty file name

  // FirstFile returns the first file sent in `field`, or nullptr when there is none.
  const MultipartFile* FirstFile(std::string_view field) const;
};

// ParseMultipart parses the body of `r` (in memory, or `body_file` when spilled). Errors
// (InvalidArgument): a "Content-Type" that is not multipart/form-data or lacks a valid
// boundary, no opening boundary, a malformed part header, a body that ends before the
// closing boundary, more than kMaxMultipartParts parts or kMaxMultipartText bytes of text
// fields; Internal when the spilled body cannot be read. Parts without a field name are
// skipped. The query string plays no part.
models::Result<MultipartForm> ParseMultipart(const Request& r);

// CopyFilePart writes the content of `part` (from ParseMultipart on the same request) to
// `out_fd` at its current offset, in bounded chunks (copy_file_range or sendfile when the
// kernel allows, else read/write). `out_name` names the target in error texts. Errors:
// Internal with the failing call and path; a body shorter than the part is an error too.
models::Status CopyFilePart(const Request& r, const MultipartFile& part, int out_fd,
                            std::string_view out_name = "upload");

}  // namespace meritbook::http
