// document_files.h: where a stored proof file lies on disk, and whether a request gets it.
//
// Requests name files; every name is reduced to its base name first, so a request can never
// point outside the configured directories. Who may read a file is the rule of
// portfolio/documents.h; this finds the file the rule lets through.
//
//   httpapi::Download d = httpapi::DecideDownload(**snap, {upload_dir, static_dir}, name, key,
//                                                 caller ? &*caller : nullptr);
//   if (d.verdict == httpapi::Download::Verdict::kServe) ... send d.path ...
//
// Thread-safety: all functions are pure over their arguments or touch only the file system;
// none takes the store's lock.
#pragma once

#include <string>
#include <string_view>

#include "models/records.h"

namespace meritbook::httpapi {

// DocumentDirs: the directories stored files are looked up in.
struct DocumentDirs {
  std::string upload_dir;  // upload base directory: "portfolio_docs", "avatars", "sd" below it
  std::string static_dir;  // searched last
};

// Download: the answer to a request for a stored file. The download and the portfolio
// archive both ask DecideDownload, so the archive holds exactly the files its caller could
// download one by one.
struct Download {
  enum class Verdict { kServe, kForbidden, kNotFound };
  Verdict verdict = Verdict::kNotFound;
  std::string path;  // kServe: the file to send
};

// DecideDownload decides a request for the file `name` (reduced to its base name) with the
// share code `share_code` (may be empty) by `caller` (null: anonymous): kNotFound for a name
// with a control byte (no file has it), kForbidden when portfolio::CanAccessDocument refuses,
// kNotFound when ResolveDocumentPath finds no file, otherwise kServe with the file's path.
Download DecideDownload(const models::DataStore& d, const DocumentDirs& dirs, std::string_view name,
                        std::string_view share_code, const models::AuthUser* caller);

// ResolveDocumentPath gives the path of the file to serve for `name` (reduced to its base
// name): the first of <upload>/portfolio_docs, <upload>/avatars, <upload>/sd and <static>
// where it exists and is not a directory, following symbolic links only as far as they stay
// inside that directory; "" when there is none, and for a name with a control byte.
std::string ResolveDocumentPath(const DocumentDirs& dirs, std::string_view name);

// UploadDir joins `base` and `subdir` and tries to create that directory with its parents
// (mode 0775 before umask). Failures are ignored: they show up when the file is created.
std::string UploadDir(std::string_view base, std::string_view subdir);

}  // namespace meritbook::httpapi
