// archive_proofs.h: which proof files a portfolio archive holds and under what names. For
// the portfolio archive (portfolio_archive.h) and its page (archive_page.h); not for other
// code.
//
//   ArchiveContents c = FindArchiveContents(d, "900001", dirs, reader);
//   for (const ArchiveRow& row : c.rows) ... row.proof ? &c.proofs[*row.proof] : nullptr ...
//
// A proof file is archived only when the reader could download it one by one (the
// download's own rule) and its real path lies inside the document directories, so no stored
// link and no symbolic link reads a file outside them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/document_files.h"
#include "httpapi/portfolio_archive.h"
#include "models/records.h"

namespace meritbook::httpapi {

// Proof files go under this folder of the archive.
inline constexpr std::string_view kArchiveFilesPrefix = "files/";

// ArchiveProof: a document's file as the archive holds it.
struct ArchiveProof {
  std::string name;   // base name of the documents' links
  std::string entry;  // the entry is "files/<entry>": SafeEntryName, made unique
  std::string path;   // real path
};

// ArchiveRow: one live document of the portfolio, with the proof file it links to
// (an index into ArchiveContents::proofs; none: listed without a link).
struct ArchiveRow {
  const models::UserDoc* doc = nullptr;  // into the snapshot the contents were found in
  std::optional<size_t> proof;
};

// ArchiveContents: the live documents in their order, and each proof file once however
// many documents link to it.
struct ArchiveContents {
  std::vector<ArchiveRow> rows;
  std::vector<ArchiveProof> proofs;
};

// FindArchiveContents finds, in the snapshot `d`, the live documents of `vy_id` and the proof
// files `reader` may have archived (see StreamPortfolioArchive), each under a safe and unique
// entry name.
ArchiveContents FindArchiveContents(const models::DataStore& d, const std::string& vy_id,
                                    const DocumentDirs& dirs, const ArchiveReader& reader);

}  // namespace meritbook::httpapi
