// portfolio_archive.h: one user's portfolio as a ZIP archive to keep or hand on, readable
// without the server: the portfolio view as "portfolio.json", a self-contained page
// "index.html", and the proof files of the live documents under "files/<stored name>".
//
//   models::Result<http::FileBody> zip =
//       WritePortfolioArchive(**snap, "900001", {upload_dir, static_dir}, std::time(nullptr));
//   if (!zip) return http::WriteError(w, zip.error());
//   w.file = *zip;  // streamed from disk by the server
//
// A proof file is found only as the document download finds it (the base name of the
// document's link, looked up in the document directories), and only read when its real path
// lies inside them, so no stored link and no symbolic link reads a file outside them.
//
// Thread-safety: plain functions over a snapshot; each archive is written in its own
// temporary directory.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/message.h"
#include "models/error.h"
#include "models/records.h"
#include "storage/documents.h"

namespace meritbook::httpapi {

// WritePortfolioArchive writes the archive of user `vy_id` from the snapshot `d`, changing
// nothing in it. Entries: "portfolio.json" (the bytes of the portfolio view's reply, with the
// points computed, not stored), "index.html" (name, study details, points and a table of the
// documents with type, date, title, description and a relative link to each proof file
// archived), then "files/<name>" once per proof file, in document order. A document's file is
// archived when its link's base name resolves in `dirs` (storage::ResolveDocumentPath) to a
// regular file owned by `vy_id` (storage::DocOwnerForFilename) whose real path lies inside
// one of those directories, and the name is safe to unpack ("." and "..", "\" and invalid
// UTF-8 are not); other documents are listed without a link.
// Proof files are stored uncompressed and read while the archive is written, never held in
// memory. The archive is made in a directory under $TMPDIR (or /tmp) that is removed before
// this returns: the result is the open file, which goes when it is closed. Errors: the
// temporary directory or file cannot be made or read (its path named), a proof file changes
// while it is read, or the library fails (Internal).
models::Result<http::FileBody> WritePortfolioArchive(const models::DataStore& d,
                                                     std::string_view vy_id,
                                                     const storage::DocumentDirs& dirs,
                                                     std::time_t now);

// ArchiveFileName: "portfolio-<vy_id>-<local date of now>.zip", every byte of the id that is
// not an ASCII letter, digit, "-" or "_" written as "_", so the name is safe in a header.
std::string ArchiveFileName(std::string_view vy_id, std::time_t now);

}  // namespace meritbook::httpapi
