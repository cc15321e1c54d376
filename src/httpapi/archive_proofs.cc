#include "httpapi/archive_proofs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/posix.h"
#include "base/text.h"
#include "portfolio/doc_index.h"
#include "portfolio/documents.h"
#include "storage/store.h"

namespace meritbook::httpapi {

namespace {

// Unpackable: a name that can go into "files/" at all: not "." or "..", no "\" (a separator
// on Windows), valid UTF-8. Stored uploads always qualify.
bool Unpackable(std::string_view name) {
  return name != "." && name != ".." && name != "/" && name.find('\\') == std::string_view::npos &&
         !portfolio::HasControlByte(name) && base::IsValidUtf8(name);
}

// DocumentRoots: the document directories that exist, as real paths.
std::vector<std::string> DocumentRoots(const DocumentDirs& dirs) {
  std::vector<std::string> roots;
  for (const std::string& dir :
       {storage::JoinPath({dirs.upload_dir, "portfolio_docs"}),
        storage::JoinPath({dirs.upload_dir, "avatars"}), storage::JoinPath({dirs.upload_dir, "sd"}),
        storage::JoinPath({dirs.static_dir})}) {
    if (std::string real = base::RealPath(dir); !real.empty()) roots.push_back(std::move(real));
  }
  return roots;
}

bool IsInside(std::string_view path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [path](std::string_view root) {
    if (root == "/") return true;
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
  });
}

// FindProof: the proof file of a document of `owner` linking to `link`, when `reader` may
// download it; none when there is no such regular file, when it belongs to another user (a
// link stored before links were checked), when the reader could not download it, when its
// name cannot be unpacked, or when a symbolic link leads it out of the document directories
// (`roots`).
std::optional<ArchiveProof> FindProof(const models::DataStore& d, const DocumentDirs& dirs,
                                      const std::vector<std::string>& roots, std::string_view owner,
                                      const ArchiveReader& reader, std::string_view link) {
  if (link.empty() || portfolio::HasControlByte(link)) return std::nullopt;
  std::string name = base::BaseName(link);
  if (!Unpackable(name) || portfolio::DocOwnerForFilename(d, name) != owner) return std::nullopt;
  const Download download = DecideDownload(d, dirs, name, reader.share_code, reader.caller);
  if (download.verdict != Download::Verdict::kServe) return std::nullopt;
  std::string path = base::RealPath(download.path);
  struct stat st;
  // Only regular files: a FIFO or a device would be read without end.
  if (path.empty() || !IsInside(path, roots) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return ArchiveProof{std::move(name), "", std::move(path)};
}

// IsBidiControl: the code points that reorder the text around them.
bool IsBidiControl(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// DecodeUtf8: the code point of the valid sequence of `len` bytes at `p`.
uint32_t DecodeUtf8(const char* p, size_t len) {
  const auto b = [p](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// IsDeviceName: the stem (up to the first ".", trailing spaces dropped) names a Windows
// device, which opening the unpacked file would open instead.
bool IsDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base::EqualsIgnoreCase(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!base::EqualsIgnoreCase(prefix, "COM") && !base::EqualsIgnoreCase(prefix, "LPT")) {
    return false;
  }
  const std::string_view digit = stem.substr(3);
  // Windows counts the superscript digits one to three as digits here too.
  return (digit.size() == 1 && base::IsAsciiDigit(digit[0])) || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

// UniqueEntry gives `entry`, or when `taken` holds it already (two names made safe alike),
// the first free of "<stem>-2<ext>", "<stem>-3<ext>", ...; and takes it.
std::string UniqueEntry(std::string entry, std::unordered_set<std::string>& taken) {
  if (!taken.contains(entry)) {
    taken.insert(entry);
    return entry;
  }
  const size_t dot = entry.rfind('.');
  const size_t cut = dot == std::string::npos || dot == 0 ? entry.size() : dot;
  for (int n = 2;; ++n) {
    std::string candidate = entry.substr(0, cut) + "-" + std::to_string(n) + entry.substr(cut);
    if (taken.insert(candidate).second) return candidate;
  }
}

}  // namespace

std::string SafeEntryName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  if (IsDeviceName(name)) out += '_';
  for (size_t i = 0; i < name.size();) {
    const size_t len = std::max<size_t>(base::Utf8SequenceLength(name, i), 1);
    if (name[i] == ':' || IsBidiControl(DecodeUtf8(name.data() + i, len))) {
      out += '_';
    } else {
      out.append(name, i, len);
    }
    i += len;
  }
  return out;
}

ArchiveContents FindArchiveContents(const models::DataStore& d, const std::string& vy_id,
                                    const DocumentDirs& dirs, const ArchiveReader& reader) {
  ArchiveContents out;
  std::unordered_map<std::string, size_t> by_name;
  std::unordered_set<std::string> entries;
  const std::vector<std::string> roots = DocumentRoots(dirs);
  portfolio::ForEachDocOf(d.UserDocs, vy_id, [&](const models::UserDoc& doc) {
    if (doc.IsDeleted != 0) return;
    ArchiveRow& row = out.rows.emplace_back(ArchiveRow{&doc, std::nullopt});
    std::optional<ArchiveProof> proof = FindProof(d, dirs, roots, vy_id, reader, doc.LinkURL);
    if (!proof) return;
    auto [it, added] = by_name.try_emplace(proof->name, out.proofs.size());
    if (added) {
      proof->entry = UniqueEntry(SafeEntryName(proof->name), entries);
      out.proofs.push_back(std::move(*proof));
    }
    row.proof = it->second;
  });
  return out;
}

}  // namespace meritbook::httpapi
