// documents.h: who owns a stored proof file, who may read it, and who may link to it.
//
// A document's link (`UserDoc::LinkURL`) is either the bare stored name an upload returned
// ("900001_1700000000.pdf") or any longer path that ends in it. Requests name files; every
// name is reduced to its base name first, so a request can never point outside the
// configured directories (httpapi/document_files.h finds the file itself).
//
//   auto snap = store.Load();
//   if (portfolio::CanAccessDocument(**snap, name, key, caller ? &*caller : nullptr)) {
//     ...
//   }
//
// Thread-safety: all functions are pure over their arguments; none takes a lock.
#pragma once

#include <string>
#include <string_view>

#include "models/records.h"

namespace meritbook::portfolio {

// HasControlByte tells whether `name` holds a NUL or another control byte (below 0x20, or
// 0x7f). Such a name never reaches the file system: the C calls would see it cut at the NUL
// while every check here saw the whole text.
bool HasControlByte(std::string_view name);

// UploaderOf gives the decimal prefix before the first "_" of a stored-upload name (as
// written: "0900001", "-5"), or "" when the base name has no such prefix.
std::string UploaderOf(std::string_view name);

// DocOwnerForFilename gives the user id owning the file `name` (reduced to its base name).
// A stored upload belongs to the id in its name, whatever documents link to it, so nobody
// can lock an uploader out of a file; any other name belongs to the VyID of the first live
// document whose link has that base name. "" when there is no owner, and for a name with a
// control byte.
std::string DocOwnerForFilename(const models::DataStore& d, std::string_view name);

// LinkCheck: whether a user may point a document at a file.
enum class LinkCheck {
  kAllowed,
  kBadName,     // the link holds a control byte
  kOtherOwner,  // another user's stored upload, or a file another user's document links to
};

// CheckDocumentLink tells whether user `vy_id` may set `link` as a document's link: an empty
// link, the user's own uploads ("<vy_id>_..."), and any other file that no other user's live
// document links to. Pure over `d`: run it on the working copy inside the update that stores
// the link.
LinkCheck CheckDocumentLink(const models::DataStore& d, std::string_view vy_id,
                            std::string_view link);

// CanAccessDocument tells whether the file may be read. A non-empty share code decides
// alone (it must resolve to the owner); otherwise the caller must be the owner or a stored
// user whose Admin is exactly "1". A file without an owner is never readable.
// `caller` may be null (anonymous request).
bool CanAccessDocument(const models::DataStore& d, std::string_view name,
                       std::string_view share_code, const models::AuthUser* caller);

}  // namespace meritbook::portfolio
