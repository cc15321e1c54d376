// archive_page.h: the page "index.html" of a portfolio archive. For the portfolio archive
// (portfolio_archive.h); not for other code.
//
//   std::string page = RenderArchivePage(d, "900001", FindArchiveContents(...), now);
#pragma once

#include <ctime>
#include <string>

#include "httpapi/archive_proofs.h"
#include "models/records.h"

namespace meritbook::httpapi {

// RenderArchivePage writes index.html: the user's name, study details, points and a table of
// the documents of `contents` with type, date, title, description and a relative link to
// each archived proof file. One page with everything inline (no scripts, no outside
// resources), so it reads the same offline, from a mail attachment or a USB stick; every
// text is escaped, and bytes that are not UTF-8 become U+FFFD.
std::string RenderArchivePage(const models::DataStore& d, const std::string& vy_id,
                              const ArchiveContents& contents, std::time_t now);

}  // namespace meritbook::httpapi
