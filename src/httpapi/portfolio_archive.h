// portfolio_archive.h: one user's portfolio as a ZIP archive to keep or hand on, readable
// without the server: the portfolio view as "portfolio.json", a self-contained page
// "index.html", and the proof files of the live documents under "files/<name>".
//
//   std::shared_ptr<void> slot = slots.Take();
//   if (!slot) return ...;  // 503: enough archives are being made
//   models::Result<std::shared_ptr<http::BodySource>> zip = StreamPortfolioArchive(
//       **snap, "900001", {upload_dir, static_dir}, {key, caller}, std::time(nullptr),
//       std::move(slot));
//   if (!zip) return http::WriteError(w, zip.error());
//   w.stream = *zip;  // written while it is sent, never on disk
//
// The archive holds exactly the proof files its reader could download one by one
// (DecideDownload, the rule of the download itself); each is found as the download
// finds it and only read when its real path lies inside the document directories, so no
// stored link and no symbolic link reads a file outside them.
//
// Thread-safety: ArchiveSlots may be shared by any threads. The source is used by one thread
// at a time; it keeps no reference to the snapshot it was planned from.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "httpapi/document_files.h"
#include "models/error.h"
#include "models/records.h"

namespace meritbook::httpapi {

// ArchiveSlots bounds how many archives are made at once: each one streams proof files from
// disk for as long as its client takes to read it.
class ArchiveSlots {
 public:
  explicit ArchiveSlots(int limit);
  // Take gives a slot, held until the last copy of the handle goes; null when all are taken.
  std::shared_ptr<void> Take();

 private:
  struct State {
    std::atomic<int> used{0};
    int limit = 0;
  };
  std::shared_ptr<State> state_;  // shared with the handles, so a slot may outlive this
};

// ArchiveReader: who asks for the archive, as the download would see the same request.
struct ArchiveReader {
  std::string share_code;                    // as the request gave it; empty: none
  const models::AuthUser* caller = nullptr;  // null: anonymous; read only during the call
};

// StreamPortfolioArchive plans the archive of user `vy_id` from the snapshot `d`, changing
// nothing in it, and gives the source that writes it while it is sent. Entries:
// "portfolio.json" (the bytes of the portfolio view's reply, with the points computed, not
// stored) and "index.html" (name, study details, points and a table of the documents with
// type, date, title, description and a relative link to each proof file archived), deflated,
// then "files/<name>" once per proof file, in document order, stored as they are. A
// document's file is archived when its link's base name is owned by `vy_id`
// (portfolio::DocOwnerForFilename), `reader` may download it (DecideDownload), it is a
// regular file whose real path lies inside the document directories, and its name is valid
// UTF-8 without "\" and not "." or ".."; other documents are listed without a link. Entry
// names are safe wherever the archive is unpacked (SafeEntryName). The source holds `slot`
// until it goes, reads one proof file at a time, 64 KiB a piece, and fails when a file is
// gone or shorter than it was when its entry began. Errors: the archive library cannot be
// set up (Internal).
models::Result<std::shared_ptr<http::BodySource>> StreamPortfolioArchive(
    const models::DataStore& d, std::string_view vy_id, const DocumentDirs& dirs,
    const ArchiveReader& reader, std::time_t now, std::shared_ptr<void> slot);

// SafeEntryName gives `name` (valid UTF-8, no control byte, no "\") as a file name that
// unpacks harmlessly on any system: ":" (a stream separator on Windows, a separator in old
// macOS names) and the bidirectional controls (which make a name display as another,
// "cod\u202Efdp.exe") become "_", and a name whose stem is a reserved device name on Windows
// ("CON", "com1.pdf", "Nul .txt") gets "_" in front. Stored uploads come out unchanged.
std::string SafeEntryName(std::string_view name);

// ArchiveFileName: "portfolio-<vy_id>-<local date of now>.zip", every byte of the id that is
// not an ASCII letter, digit, "-" or "_" written as "_", so the name is safe in a header.
std::string ArchiveFileName(std::string_view vy_id, std::time_t now);

}  // namespace meritbook::httpapi
