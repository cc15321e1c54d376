#include "httpapi/portfolio_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/posix.h"
#include "base/text.h"
#include "base/time_format.h"
#include "httpapi/archive_page.h"
#include "httpapi/archive_proofs.h"
#include "httpapi/portfolio_json.h"
#include "models/json.h"

namespace meritbook::httpapi {

namespace {

namespace json = models::json;

constexpr char kViewEntry[] = "portfolio.json";
constexpr char kPageEntry[] = "index.html";
// Proof files are copied into the archive this much at a time.
constexpr size_t kProofPiece = 64u << 10;

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

// NewEntry: the header of a regular file. Its size stays unset: the sizes and the checksum go
// after the data (in a data descriptor, with room for 64-bit sizes) and into the central
// directory, so the local header holds zeros, as strict readers want of a streamed entry.
EntryPtr NewEntry(const std::string& name, std::time_t mtime) {
  EntryPtr e(archive_entry_new());
  if (!e) return e;
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_mtime(e.get(), mtime, 0);
  return e;
}

// ArchiveSource writes the archive while it is read: each Read runs the next step (an entry's
// header with a small text, or the next piece of a proof file) through libarchive into
// `pending_`, then hands that out; so the output held never exceeds about one piece.
class ArchiveSource final : public http::BodySource {
 public:
  ArchiveSource(std::string view, std::string page, std::vector<ArchiveProof> proofs,
                std::time_t now, std::shared_ptr<void> slot)
      : view_(std::move(view)),
        page_(std::move(page)),
        proofs_(std::move(proofs)),
        now_(now),
        slot_(std::move(slot)) {}

  ~ArchiveSource() override {
    if (archive_ == nullptr) return;
    // Unfinished (the client went, or a step failed): freeing closes the archive, whose last
    // bytes go nowhere. Marking it failed instead would skip the close, and with it the
    // release of libarchive's output state.
    discarding_ = true;
    archive_write_free(archive_);
  }

  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  models::Status Open() {
    archive_ = archive_write_new();
    if (archive_ == nullptr)
      return models::Fail(models::Error::Internal("cannot write the archive: out of memory"));
    // Unblocked (every write reaches Collect as it comes) and never padded: ZIP has no blocks.
    if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
        archive_write_set_option(archive_, "zip", "hdrcharset", "UTF-8") < ARCHIVE_WARN ||
        archive_write_set_bytes_per_block(archive_, 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
        archive_write_open(archive_, this, nullptr, &ArchiveSource::Collect, nullptr) !=
            ARCHIVE_OK) {
      return models::Fail(Failure("setting up"));
    }
    piece_ = std::make_unique<char[]>(kProofPiece);
    return models::Ok();
  }

  models::Result<size_t> Read(char* buf, size_t size) override {
    while (sent_ == pending_.size()) {
      pending_.clear();
      sent_ = 0;
      if (stage_ == Stage::kDone) return 0;
      if (models::Status s = Step(); !s) {
        // A failed archive cannot go on: the reply is cut off here.
        stage_ = Stage::kFailed;
        pending_.clear();
        return models::Fail(s.error());
      }
    }
    const size_t n = std::min(size, pending_.size() - sent_);
    std::memcpy(buf, pending_.data() + sent_, n);
    sent_ += n;
    return n;
  }

 private:
  enum class Stage { kView, kPage, kProofStart, kProofData, kClose, kDone, kFailed };

  static la_ssize_t Collect(struct archive*, void* self, const void* data, size_t n) {
    ArchiveSource& source = *static_cast<ArchiveSource*>(self);
    if (!source.discarding_) source.pending_.append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  }

  models::Error Failure(std::string_view what) const {
    const char* text = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
    return models::Error::Internal("cannot write the archive: " + std::string(what) + ": " +
                                   (text != nullptr ? text : "unknown error"));
  }

  models::Status Step() {
    switch (stage_) {
      case Stage::kView:
        stage_ = Stage::kPage;
        return WriteText(kViewEntry, view_);
      case Stage::kPage:
        stage_ = proofs_.empty() ? Stage::kClose : Stage::kProofStart;
        return WriteText(kPageEntry, page_);
      case Stage::kProofStart:
        return StartProof();
      case Stage::kProofData:
        return CopyPiece();
      case Stage::kClose:
        stage_ = Stage::kDone;
        if (archive_write_close(archive_) != ARCHIVE_OK) return models::Fail(Failure("closing"));
        return models::Ok();
      case Stage::kDone:
      case Stage::kFailed:
        break;
    }
    return models::Fail(models::Error::Internal("cannot write the archive: read past its end"));
  }

  // WriteText writes a text entry in one go, deflated; the text is dropped once written.
  models::Status WriteText(const char* name, std::string& text) {
    EntryPtr e = NewEntry(name, now_);
    if (!e || archive_write_zip_set_compression_deflate(archive_) != ARCHIVE_OK ||
        archive_write_header(archive_, e.get()) < ARCHIVE_WARN ||
        archive_write_data(archive_, text.data(), text.size()) !=
            static_cast<la_ssize_t>(text.size()) ||
        archive_write_finish_entry(archive_) != ARCHIVE_OK) {
      return models::Fail(Failure(name));
    }
    std::string().swap(text);
    return models::Ok();
  }

  // StartProof opens the next proof file and writes its entry's header; the entry takes the
  // size and time the open file has now.
  models::Status StartProof() {
    const ArchiveProof& proof = proofs_[next_];
    // The path is real, so O_NOFOLLOW refuses a link put in the file's place since; and
    // O_NONBLOCK keeps a FIFO put there from hanging the reply.
    fd_.reset(::open(proof.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd_) return models::Fail(models::ErrnoError("open", proof.path));
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return models::Fail(models::ErrnoError("fstat", proof.path));
    if (!S_ISREG(st.st_mode)) return models::Fail(models::ErrnoError("open", proof.path, EINVAL));
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
    left_ = static_cast<uint64_t>(st.st_size);
    const std::string name = std::string(kArchiveFilesPrefix) + proof.entry;
    // Proof files are mostly PDFs and photos, already compressed: stored as they are.
    EntryPtr e = NewEntry(name, st.st_mtime);
    if (!e || archive_write_zip_set_compression_store(archive_) != ARCHIVE_OK ||
        archive_write_header(archive_, e.get()) < ARCHIVE_WARN) {
      return models::Fail(Failure(name));
    }
    stage_ = Stage::kProofData;
    return left_ == 0 ? EndProof() : models::Ok();
  }

  // CopyPiece copies the next piece of the open proof file: exactly the size its header
  // gave, so a file that grows meanwhile still matches; one that shrinks fails the archive.
  models::Status CopyPiece() {
    const ArchiveProof& proof = proofs_[next_];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kProofPiece));
    const ssize_t n = base::ReadRetry(fd_.get(), piece_.get(), want);
    if (n < 0) return models::Fail(models::ErrnoError("read", proof.path));
    if (n == 0) {
      return models::Fail(
          models::Error::Internal("cannot write the archive: " + proof.path + " shrank"));
    }
    if (archive_write_data(archive_, piece_.get(), static_cast<size_t>(n)) != n) {
      return models::Fail(Failure(proof.entry));
    }
    left_ -= static_cast<uint64_t>(n);
    return left_ == 0 ? EndProof() : models::Ok();
  }

  models::Status EndProof() {
    fd_.reset();
    if (archive_write_finish_entry(archive_) != ARCHIVE_OK) {
      return models::Fail(Failure(proofs_[next_].entry));
    }
    stage_ = ++next_ < proofs_.size() ? Stage::kProofStart : Stage::kClose;
    return models::Ok();
  }

  std::string view_;
  std::string page_;
  std::vector<ArchiveProof> proofs_;
  const std::time_t now_;
  std::shared_ptr<void> slot_;  // held while the archive is made

  struct archive* archive_ = nullptr;
  Stage stage_ = Stage::kView;
  size_t next_ = 0;  // the proof being written
  base::ScopedFd fd_;
  uint64_t left_ = 0;  // bytes of the open proof file still to copy
  std::unique_ptr<char[]> piece_;
  std::string pending_;      // output not yet handed out
  bool discarding_ = false;  // being destroyed: output goes nowhere
  size_t sent_ = 0;          // of pending_
};

}  // namespace

ArchiveSlots::ArchiveSlots(int limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

std::shared_ptr<void> ArchiveSlots::Take() {
  int used = state_->used.load();
  do {
    if (used >= state_->limit) return nullptr;
  } while (!state_->used.compare_exchange_weak(used, used + 1));
  // The handle points at the count it holds a place in; its deleter gives the place back.
  return std::shared_ptr<void>(state_.get(), [state = state_](void*) { state->used.fetch_sub(1); });
}

models::Result<std::shared_ptr<http::BodySource>> StreamPortfolioArchive(
    const models::DataStore& d, std::string_view vy_id, const DocumentDirs& dirs,
    const ArchiveReader& reader, std::time_t now, std::shared_ptr<void> slot) {
  const std::string id(vy_id);
  std::string view = json::Render(PortfolioViewOf(d, id), json::kReply);
  view.push_back('\n');

  ArchiveContents contents = FindArchiveContents(d, id, dirs, reader);
  std::string page = RenderArchivePage(d, id, contents, now);

  auto source = std::make_shared<ArchiveSource>(std::move(view), std::move(page),
                                                std::move(contents.proofs), now, std::move(slot));
  if (models::Status s = source->Open(); !s) return models::Fail(s.error());
  return source;
}

std::string ArchiveFileName(std::string_view vy_id, std::time_t now) {
  std::string name = "portfolio-";
  for (char c : vy_id) {
    const bool plain = base::IsAsciiAlnum(c) || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return name + "-" + base::LocalDate(now) + ".zip";
}

}  // namespace meritbook::httpapi
