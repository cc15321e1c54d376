// chunked.h: large collections held in pieces, so that a change copies one piece.
//
//   models::ChunkedList<models::UserDoc> docs(std::move(vector_of_docs));
//   models::ChunkedList<models::UserDoc> copy = docs;  // shares every piece
//   copy.push_back(doc);                               // copies the last piece at most
//   copy.Mutable(17).IsDeleted = 1;                    // copies the piece holding 17
//
//   models::ChunkedMap<models::User> users;            // sorted by key, like std::map
//   users["900001"].Points = 5;                        // copies the piece holding the key
//
// A collection is a list of chunks behind shared pointers. Copying one copies the pointers;
// writing through a copy first clones the chunk written to, unless no other collection holds
// it (a use count of one), exactly as models::Shared does for a whole value. Every chunk
// also keeps the data-file rendering of its elements once a save has made it (see
// codec.h), so that a save renders only the chunks that changed, and may keep a value
// derived from its elements (an index) that lives and dies with them.
//
// Thread-safety: const access may run on several threads at once, also while another copy
// that shares chunks is written to; a non-const call is for the single owner of that copy.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace meritbook::models {

// ChunkDerived is the base of a value another module derives from a chunk's elements and
// keeps with the chunk (see Chunk::derived).
struct ChunkDerived {
  virtual ~ChunkDerived() = default;
};

// Chunk: one piece of a chunked collection, with the cached file rendering of its elements.
template <class E>
struct Chunk {
  Chunk() = default;
  explicit Chunk(std::vector<E> e) : items(std::move(e)) {}
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() { delete derived.load(std::memory_order_acquire); }

  // KeepDerived makes `made` the chunk's derived value unless another thread was first, and
  // gives the one kept. Lookups read it with one load, no reference count: it lives as long
  // as the chunk's elements stay as they are.
  const ChunkDerived* KeepDerived(const ChunkDerived* made) const {
    const ChunkDerived* expected = nullptr;
    if (derived.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    delete made;
    return expected;
  }

  std::vector<E> items;
  // The elements as the data file writes them inside their container (see json::Writer's
  // depth constructor); null until a save renders them, dropped by any change.
  mutable std::atomic<std::shared_ptr<const std::string>> rendering;
  // A value another module derives from the elements and keeps with them (the store's
  // index of documents by user, say); null until made, dropped by any change.
  mutable std::atomic<const ChunkDerived*> derived{nullptr};
};

// ChunkIterator walks the elements of a list of chunks in order.
template <class E>
class ChunkIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = E;
  using difference_type = std::ptrdiff_t;
  using pointer = const E*;
  using reference = const E&;

  ChunkIterator() = default;
  ChunkIterator(const std::shared_ptr<Chunk<E>>* chunk, const std::shared_ptr<Chunk<E>>* end,
                size_t at)
      : chunk_(chunk), end_(end), at_(at) {
    SkipEmpty();
  }

  const E& operator*() const { return (*chunk_)->items[at_]; }
  const E* operator->() const { return &(*chunk_)->items[at_]; }
  ChunkIterator& operator++() {
    ++at_;
    SkipEmpty();
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ChunkIterator& a, const ChunkIterator& b) {
    return a.chunk_ == b.chunk_ && a.at_ == b.at_;
  }

 private:
  void SkipEmpty() {
    while (chunk_ != end_ && at_ >= (*chunk_)->items.size()) {
      ++chunk_;
      at_ = 0;
    }
  }
  const std::shared_ptr<Chunk<E>>* chunk_ = nullptr;
  const std::shared_ptr<Chunk<E>>* end_ = nullptr;
  size_t at_ = 0;
};

namespace chunked_internal {

// Writable gives the chunk `c` for writing: cloned when another collection holds it, and
// without its rendering, which the write makes stale.
template <class E>
Chunk<E>& Writable(std::shared_ptr<Chunk<E>>& c) {
  if (c.use_count() != 1) {
    c = std::make_shared<Chunk<E>>(c->items);
  } else {
    // Nobody else holds the chunk, so nobody reads what is dropped here.
    c->rendering.store(nullptr);
    delete c->derived.exchange(nullptr, std::memory_order_acq_rel);
  }
  return *c;
}

// SameElements compares two chunk lists element by element, skipping chunks they share.
template <class E>
bool SameElements(const std::vector<std::shared_ptr<Chunk<E>>>& a,
                  const std::vector<std::shared_ptr<Chunk<E>>>& b) {
  bool aligned = a.size() == b.size();
  for (size_t i = 0; aligned && i < a.size(); ++i) {
    aligned = a[i] == b[i] || a[i]->items.size() == b[i]->items.size();
  }
  if (aligned) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i] && a[i]->items != b[i]->items) return false;
    }
    return true;
  }
  auto end_a = a.data() + a.size(), end_b = b.data() + b.size();
  return std::equal(ChunkIterator<E>(a.data(), end_a, 0), ChunkIterator<E>(end_a, end_a, 0),
                    ChunkIterator<E>(b.data(), end_b, 0), ChunkIterator<E>(end_b, end_b, 0));
}

}  // namespace chunked_internal

// ChunkedList is a list in chunks of kChunkSize elements; only the last chunk may hold
// fewer, so an element's chunk follows from its position.
template <class T>
class ChunkedList {
 public:
  // A change copies one chunk: 1,024 elements keep that copy to a few hundred kilobytes,
  // and the 200,000 documents of a large university to a couple of hundred chunks.
  static constexpr size_t kChunkSize = 1024;
  using value_type = T;
  using const_iterator = ChunkIterator<T>;
  using iterator = const_iterator;  // elements change only through Mutable

  ChunkedList() = default;
  ChunkedList(std::vector<T> v) {
    for (T& e : v) push_back(std::move(e));
  }
  ChunkedList(std::initializer_list<T> v) {
    for (const T& e : v) push_back(e);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return chunks_[i / kChunkSize]->items[i % kChunkSize]; }
  const T& back() const { return chunks_.back()->items.back(); }
  const_iterator begin() const { return {chunks_.data(), chunks_.data() + chunks_.size(), 0}; }
  const_iterator end() const {
    return {chunks_.data() + chunks_.size(), chunks_.data() + chunks_.size(), 0};
  }

  // push_back appends `v`, in the last chunk when it has room (cloning it when shared) or
  // in a new one.
  void push_back(T v) { emplace_back() = std::move(v); }
  T& emplace_back() {
    if (chunks_.empty() || chunks_.back()->items.size() == kChunkSize) {
      chunks_.push_back(std::make_shared<Chunk<T>>());
      chunks_.back()->items.reserve(kChunkSize);
    }
    ++size_;
    return chunked_internal::Writable(chunks_.back()).items.emplace_back();
  }

  // Mutable gives element `i` for writing, cloning its chunk alone when shared.
  // REQUIRES: i < size().
  T& Mutable(size_t i) {
    return chunked_internal::Writable(chunks_[i / kChunkSize]).items[i % kChunkSize];
  }

  const std::vector<std::shared_ptr<Chunk<T>>>& chunks() const { return chunks_; }

  friend bool operator==(const ChunkedList& a, const ChunkedList& b) {
    return a.size_ == b.size_ && chunked_internal::SameElements(a.chunks_, b.chunks_);
  }

 private:
  std::vector<std::shared_ptr<Chunk<T>>> chunks_;
  size_t size_ = 0;
};

// ChunkedMap maps texts to values in ascending key order (byte order, as std::map of
// std::string), in chunks of up to 2 × kChunkSize pairs; a chunk that grows past that is
// split in two. A map whose writes land at random keys (sessions, by token digest) wants
// small chunks: each write there copies a chunk of its own.
template <class V, size_t ChunkSize = 1024>
class ChunkedMap {
 public:
  static constexpr size_t kChunkSize = ChunkSize;
  using value_type = std::pair<std::string, V>;
  using const_iterator = ChunkIterator<value_type>;
  using iterator = const_iterator;  // values change only through operator[]

  ChunkedMap() = default;
  ChunkedMap(const std::map<std::string, V>& m) {
    for (const auto& [k, v] : m) InsertOrAssign(k, v);
  }
  ChunkedMap(std::initializer_list<value_type> m) {
    for (const auto& [k, v] : m) InsertOrAssign(k, v);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {chunks_.data(), End(), 0}; }
  const_iterator end() const { return {End(), End(), 0}; }

  // find gives the pair of `key`, or end().
  const_iterator find(std::string_view key) const {
    const size_t c = ChunkOf(key);
    if (c == chunks_.size()) return end();
    const auto& items = chunks_[c]->items;
    const size_t at = LowerBound(items, key);
    if (at == items.size() || items[at].first != key) return end();
    return {chunks_.data() + c, End(), at};
  }
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  bool contains(std::string_view key) const { return find(key) != end(); }
  const V& at(std::string_view key) const { return find(key)->second; }

  // operator[] gives the value of `key` for writing, inserting a default one when absent;
  // clones only the chunk that holds the key.
  V& operator[](std::string_view key) { return Slot(key, true)->second; }

  // InsertOrAssign sets the value of `key`. Keys that arrive in ascending order (a data
  // file's) append at the end without a search.
  void InsertOrAssign(std::string key, V v) {
    if (!chunks_.empty() && !chunks_.back()->items.empty() &&
        chunks_.back()->items.back().first < key && chunks_.back()->items.size() < kChunkSize) {
      chunked_internal::Writable(chunks_.back()).items.emplace_back(std::move(key), std::move(v));
      ++size_;
      return;
    }
    if (chunks_.empty() || (chunks_.back()->items.back().first < key)) {
      chunks_.push_back(std::make_shared<Chunk<value_type>>());
      chunks_.back()->items.emplace_back(std::move(key), std::move(v));
      ++size_;
      return;
    }
    Slot(key, true)->second = std::move(v);
  }

  // erase removes `key`; returns how many pairs it removed (0 or 1).
  size_t erase(std::string_view key) {
    const size_t c = ChunkOf(key);
    if (c == chunks_.size()) return 0;
    const auto& items = chunks_[c]->items;
    const size_t at = LowerBound(items, key);
    if (at == items.size() || items[at].first != key) return 0;
    auto& w = chunked_internal::Writable(chunks_[c]).items;
    w.erase(w.begin() + static_cast<std::ptrdiff_t>(at));
    if (w.empty()) chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    --size_;
    return 1;
  }

  const std::vector<std::shared_ptr<Chunk<value_type>>>& chunks() const { return chunks_; }

  friend bool operator==(const ChunkedMap& a, const ChunkedMap& b) {
    return a.size_ == b.size_ && chunked_internal::SameElements(a.chunks_, b.chunks_);
  }

 private:
  const std::shared_ptr<Chunk<value_type>>* End() const { return chunks_.data() + chunks_.size(); }

  static size_t LowerBound(const std::vector<value_type>& items, std::string_view key) {
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const value_type& p, std::string_view k) { return p.first < k; });
    return static_cast<size_t>(it - items.begin());
  }

  // ChunkOf gives the first chunk whose last key is not below `key` (chunks_.size() when
  // the key is above every key).
  size_t ChunkOf(std::string_view key) const {
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), key,
                               [](const std::shared_ptr<Chunk<value_type>>& c, std::string_view k) {
                                 return c->items.back().first < k;
                               });
    return static_cast<size_t>(it - chunks_.begin());
  }

  value_type* Slot(std::string_view key, bool insert) {
    size_t c = ChunkOf(key);
    if (c == chunks_.size()) {
      if (!insert) return nullptr;
      if (chunks_.empty()) chunks_.push_back(std::make_shared<Chunk<value_type>>());
      c = chunks_.size() - 1;  // the key goes after every other, at the end of the last chunk
    }
    {
      const auto& items = chunks_[c]->items;
      const size_t at = LowerBound(items, key);
      if (at < items.size() && items[at].first == key) {
        return &chunked_internal::Writable(chunks_[c]).items[at];
      }
    }
    auto& w = chunked_internal::Writable(chunks_[c]).items;
    size_t at = LowerBound(w, key);
    w.emplace(w.begin() + static_cast<std::ptrdiff_t>(at), std::string(key), V{});
    ++size_;
    if (w.size() > 2 * kChunkSize) {
      // Split in two halves; both are new chunks of this map alone.
      auto tail = std::make_shared<Chunk<value_type>>(std::vector<value_type>(
          std::make_move_iterator(w.begin() + kChunkSize), std::make_move_iterator(w.end())));
      w.erase(w.begin() + kChunkSize, w.end());
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(tail));
      if (at >= kChunkSize) return &chunks_[c + 1]->items[at - kChunkSize];
    }
    return &chunks_[c]->items[at];
  }

  std::vector<std::shared_ptr<Chunk<value_type>>> chunks_;
  size_t size_ = 0;
};

// DiffMaps walks two maps in key order and calls `put(key, value)` for each pair of `b`
// that `a` lacks or holds with another value, and `erase(key)` for each key of `a` that `b`
// lacks, skipping the chunks both share where they line up: the changes that turn `a` into
// `b`, found in time proportional to the chunks that differ.
template <class V, size_t N, class Put, class Erase>
void DiffMaps(const ChunkedMap<V, N>& a, const ChunkedMap<V, N>& b, Put&& put, Erase&& erase) {
  const auto& ac = a.chunks();
  const auto& bc = b.chunks();
  size_t ai = 0, ap = 0, bi = 0, bp = 0;
  auto settle = [](const auto& cs, size_t& i, size_t& p) {
    while (i < cs.size() && p >= cs[i]->items.size()) {
      ++i;
      p = 0;
    }
  };
  settle(ac, ai, ap);
  settle(bc, bi, bp);
  while (ai < ac.size() || bi < bc.size()) {
    if (ai < ac.size() && bi < bc.size() && ap == 0 && bp == 0 && ac[ai] == bc[bi]) {
      // A run of shared chunks is passed over by their pointers alone, without reading them.
      do {
        ++ai;
        ++bi;
      } while (ai < ac.size() && bi < bc.size() && ac[ai] == bc[bi]);
    } else if (bi == bc.size() ||
               (ai < ac.size() && ac[ai]->items[ap].first < bc[bi]->items[bp].first)) {
      erase(ac[ai]->items[ap].first);
      ++ap;
    } else if (ai == ac.size() || bc[bi]->items[bp].first < ac[ai]->items[ap].first) {
      put(bc[bi]->items[bp].first, bc[bi]->items[bp].second);
      ++bp;
    } else {
      if (!(ac[ai]->items[ap].second == bc[bi]->items[bp].second)) {
        put(bc[bi]->items[bp].first, bc[bi]->items[bp].second);
      }
      ++ap;
      ++bp;
    }
    settle(ac, ai, ap);
    settle(bc, bi, bp);
  }
}

}  // namespace meritbook::models
