// portfolio_view.h: the rendered portfolio view, made once per user and dataset and shared.
//
//   models::Result<PortfolioSources> s = LoadPortfolioSources(store, id);
//   if (s) http::WriteSharedJson(w, 200, views.Get(*s, id));
//
// A view can be tens of megabytes for a user with many long documents. Every request for the
// same user on the same snapshots gets the one rendering (and its one gzip form), and requests
// at the same time wait for it rather than each making their own; the replies send it without
// a copy. A rendering is made anew when either snapshot is replaced.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "http/compress.h"
#include "httpapi/portfolio_json.h"

namespace meritbook::httpapi {

// PortfolioViewCache keeps the renderings of the portfolios viewed last: the newest always,
// older ones while they fit in `kept_bytes` together, at most `max_kept` of them. A rendering
// whose snapshots are gone (replaced in the store and no longer read) is dropped at once.
class PortfolioViewCache {
 public:
  static constexpr size_t kDefaultKeptBytes = 32 << 20;
  static constexpr size_t kDefaultMaxKept = 64;

  explicit PortfolioViewCache(size_t kept_bytes = kDefaultKeptBytes,
                              size_t max_kept = kDefaultMaxKept);
  PortfolioViewCache(const PortfolioViewCache&) = delete;
  PortfolioViewCache& operator=(const PortfolioViewCache&) = delete;

  // Get gives the rendered view of user `vy_id` from `sources` (PortfolioView in
  // reply form with its final line feed): a kept one made from the same snapshots, or a new
  // one. Cannot fail.
  std::shared_ptr<const http::SharedGzip> Get(const PortfolioSources& sources,
                                              const std::string& vy_id);

 private:
  struct Slot;

  // TrimLocked drops renderings whose snapshots are gone, then the oldest beyond the bounds.
  // REQUIRES: mu_ held.
  void TrimLocked();

  const size_t kept_bytes_;
  const size_t max_kept_;
  std::mutex mu_;
  std::list<std::shared_ptr<Slot>> slots_;  // guarded by mu_; newest first
};

}  // namespace meritbook::httpapi
