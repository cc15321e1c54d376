#include "httpapi/portfolio_view.h"

#include <utility>

#include "models/json.h"

namespace meritbook::httpapi {

namespace json = models::json;

// Slot: one rendering, found by its user and the identity of its two snapshots (held weakly,
// so that the cache never keeps a replaced dataset alive).
struct PortfolioViewCache::Slot {
  std::string vy_id;
  std::weak_ptr<const models::DataStore> listed;
  std::weak_ptr<const models::DataStore> current;
  std::once_flag made;
  std::shared_ptr<const http::SharedGzip> rendered;  // set under mu_ by the first taker

  bool Expired() const { return listed.expired() || current.expired(); }
  bool Matches(const PortfolioSources& s, const std::string& id) const {
    return vy_id == id && listed.lock() == s.listed && current.lock() == s.current;
  }
};

namespace {

// Render writes the view into one buffer sized beforehand, so that a large view is not
// copied while its buffer grows.
std::shared_ptr<const std::string> Render(const PortfolioSources& sources,
                                          const std::string& vy_id) {
  auto body = std::make_shared<std::string>();
  body->reserve(PortfolioViewSizeHint(*sources.listed, vy_id) + 1);
  json::Writer w(*body, json::kReply);
  PortfolioView(sources, vy_id).WriteTo(w);
  body->push_back('\n');
  return body;
}

}  // namespace

PortfolioViewCache::PortfolioViewCache(size_t kept_bytes, size_t max_kept)
    : kept_bytes_(kept_bytes), max_kept_(max_kept) {}

std::shared_ptr<const http::SharedGzip> PortfolioViewCache::Get(const PortfolioSources& sources,
                                                                const std::string& vy_id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (!(*it)->Matches(sources, vy_id)) continue;
      slot = *it;
      slots_.splice(slots_.begin(), slots_, it);
      break;
    }
    if (slot == nullptr) {
      slot = std::make_shared<Slot>();
      slot->vy_id = vy_id;
      slot->listed = sources.listed;
      slot->current = sources.current;
      slots_.push_front(slot);
    }
    TrimLocked();
  }
  // Outside the lock: views of other users go on while this one renders, and requests for
  // this one wait here for the first.
  std::call_once(slot->made, [&] {
    auto rendered = std::make_shared<const http::SharedGzip>(Render(sources, vy_id));
    std::lock_guard lock(mu_);
    slot->rendered = std::move(rendered);
  });
  return slot->rendered;
}

void PortfolioViewCache::TrimLocked() {
  std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) { return s->Expired(); });
  size_t kept = 0;
  size_t bytes = 0;
  for (auto it = slots_.begin(); it != slots_.end();) {
    const size_t size = (*it)->rendered ? (*it)->rendered->plain()->size() : 0;
    // The newest stays whatever its size; a slot still rendering weighs nothing yet.
    if (kept > 0 && (kept >= max_kept_ || bytes + size > kept_bytes_)) {
      it = slots_.erase(it);
      continue;
    }
    ++kept;
    bytes += size;
    ++it;
  }
}

}  // namespace meritbook::httpapi
