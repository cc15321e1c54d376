#include "http/compress.h"

#include <libdeflate.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/form.h"

namespace meritbook::http {

namespace {

// libdeflate's default level: it shrinks a 3.3 MB rating list 14-fold in about 40 ms; level 9
// saves another 8% in four times that.
constexpr int kGzipLevel = 6;

// ---- Accept-Encoding

constexpr std::string_view kBlanks = " \t";

std::string_view TrimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// ParseWeight reads a qvalue ("0", "0.5", "1.000": at most three decimals, at most 1) as
// thousandths; -1 when malformed.
int ParseWeight(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.' || v.size() > 5) return -1;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return -1;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q <= 1000 ? q : -1;
}

// Weights: the weight (thousandths) of each coding that decides, -1 where not named.
struct Weights {
  int gzip = -1;
  int identity = -1;
  int any = -1;  // "*"
};

// Note records one list element, "coding *( OWS ";" OWS name=value )"; the first entry of each
// coding counts.
void Note(std::string_view element, Weights& w) {
  const size_t semi = element.find(';');
  const std::string_view coding = TrimBlanks(element.substr(0, semi));
  int q = 1000;
  std::string_view params =
      semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
  while (!params.empty()) {
    const size_t next = params.find(';');
    const std::string_view param = TrimBlanks(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;  // no weight there
    if (!base::EqualsIgnoreCase(TrimBlanks(param.substr(0, eq)), "q")) continue;
    q = ParseWeight(TrimBlanks(param.substr(eq + 1)));
    if (q < 0) return;  // a weight that cannot be read: as if the entry were not there
  }
  int* slot = nullptr;
  if (base::EqualsIgnoreCase(coding, "gzip") || base::EqualsIgnoreCase(coding, "x-gzip")) {
    slot = &w.gzip;
  } else if (base::EqualsIgnoreCase(coding, "identity")) {
    slot = &w.identity;
  } else if (coding == "*") {
    slot = &w.any;
  }
  if (slot != nullptr && *slot < 0) *slot = q;
}

bool Decide(const Weights& w) {
  const int gzip = w.gzip >= 0 ? w.gzip : std::max(w.any, 0);
  if (gzip == 0) return false;
  const int identity = w.identity >= 0 ? w.identity : w.any;
  return gzip >= identity;  // an identity that is not named has no preference to beat
}

void NoteAll(std::string_view value, Weights& w) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    Note(value.substr(0, comma), w);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// ---- Vary

// HasToken tells whether the comma-separated list `list` names `token` (any case).
bool HasToken(std::string_view list, std::string_view token) {
  while (true) {
    const size_t comma = list.find(',');
    if (base::EqualsIgnoreCase(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// AddVary adds `token` to the reply's Vary unless it is named there already (or "*" is).
// Several Vary fields are joined into one.
void AddVary(Headers& h, std::string_view token) {
  std::string joined;
  for (const auto& [name, value] : h.fields()) {
    if (!base::EqualsIgnoreCase(name, "Vary")) continue;
    if (HasToken(value, token) || HasToken(value, "*")) return;
    if (!TrimBlanks(value).empty()) {
      if (!joined.empty()) joined += ", ";
      joined += TrimBlanks(value);
    }
  }
  if (!joined.empty()) joined += ", ";
  joined += token;
  h.Set("Vary", joined);
}

// ---- Compressors

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// CompressorPool keeps a few compressors between replies: each holds some hundreds of KiB of
// tables, which would otherwise be allocated and touched afresh for every reply. More than a
// few are never kept, as compression is bound by the cores anyway.
class CompressorPool {
 public:
  Compressor Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Compressor c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return Compressor(libdeflate_alloc_compressor(kGzipLevel));
  }

  void Give(Compressor c) {
    static const size_t kMaxIdle = std::max(2u, std::thread::hardware_concurrency());
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<Compressor> idle_;
};

CompressorPool& Pool() {
  static CompressorPool* pool = new CompressorPool();  // never destroyed: used at exit too
  return *pool;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  Weights w;
  NoteAll(accept_encoding, w);
  return Decide(w);
}

bool AcceptsGzip(const Headers& request_headers) {
  Weights w;
  for (const auto& [name, value] : request_headers.fields()) {
    if (base::EqualsIgnoreCase(name, "Accept-Encoding")) NoteAll(value, w);
  }
  return Decide(w);
}

bool IsCompressibleType(std::string_view content_type) {
  const MediaType mt = ParseMediaType(content_type);
  if (!mt.valid) return false;
  const std::string_view t = mt.type;
  if (t.starts_with("text/")) return true;
  if (t == "application/json" || t == "application/javascript" || t == "application/xml" ||
      t == "image/svg+xml") {
    return true;
  }
  return t.starts_with("application/") && (t.ends_with("+json") || t.ends_with("+xml"));
}

bool MayCompress(const Request& r, const Response& w) {
  if (r.method == "HEAD") return false;
  if (w.status < 200 || w.status == 204 || w.status == 304) return false;
  if (w.file || w.stream || w.headers.Has("Content-Encoding")) return false;
  const size_t size = w.shared_body ? w.shared_body->size() : w.body.size();
  if (size <= kMinCompressBody) return false;
  return IsCompressibleType(w.headers.Get("Content-Type"));
}

models::Result<std::string> Gzip(std::string_view data) {
  Compressor c = Pool().Take();
  if (!c) return models::Fail(models::Error::Internal("gzip: no memory for a compressor"));
  std::string out;
  out.resize_and_overwrite(
      libdeflate_gzip_compress_bound(c.get(), data.size()), [&](char* p, size_t n) {
        return libdeflate_gzip_compress(c.get(), data.data(), data.size(), p, n);
      });
  Pool().Give(std::move(c));
  // The bound leaves room for incompressible data; most of it is unused for text.
  out.shrink_to_fit();
  return out;
}

void CompressReply(const Request& r, Response& w) {
  if (!MayCompress(r, w)) return;
  AddVary(w.headers, "Accept-Encoding");
  if (!AcceptsGzip(r.headers)) return;
  if (w.shared_body && w.shared_gzip && w.shared_gzip->plain() == w.shared_body) {
    std::shared_ptr<const std::string> gz = w.shared_gzip->Compressed();
    if (!gz) return;
    w.shared_body = std::move(gz);
  } else {
    const std::string& plain = w.shared_body ? *w.shared_body : w.body;
    models::Result<std::string> gz = Gzip(plain);
    if (!gz || gz->size() >= plain.size()) return;
    w.body = std::move(*gz);
    w.shared_body.reset();
  }
  w.shared_gzip.reset();
  w.headers.Set("Content-Encoding", "gzip");
}

SharedGzip::SharedGzip(std::shared_ptr<const std::string> plain) : plain_(std::move(plain)) {}

std::shared_ptr<const std::string> SharedGzip::Compressed() const {
  std::call_once(once_, [this] {
    if (!plain_) return;
    models::Result<std::string> gz = Gzip(*plain_);
    if (gz && gz->size() < plain_->size()) {
      gzip_ = std::make_shared<const std::string>(std::move(*gz));
    }
  });
  return gzip_;
}

}  // namespace meritbook::http
