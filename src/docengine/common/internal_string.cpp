#include "docengine/common/internal_string.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "docengine/common/debug_text.h"

namespace velkor::docengine {

static_assert(sizeof(void*) == 8 && std::endian::native == std::endian::little,
              "the inline form keeps its bytes after the tag byte of a 64-bit word");

// A pooled text: its header, then the bytes in the same allocation.
struct InternalString::Entry {
  std::atomic<std::size_t> strong;
  std::uint64_t hash;
  std::size_t size;

  const char* bytes() const { return reinterpret_cast<const char*>(this) + sizeof(Entry); }
  std::string_view text() const { return {bytes(), size}; }

  static Entry* create(std::string_view text, std::size_t refs) {
    void* memory = ::operator new(sizeof(Entry) + text.size());
    Entry* entry = ::new (memory) Entry{{refs}, text_hash(text), text.size()};
    std::memcpy(static_cast<char*>(memory) + sizeof(Entry), text.data(), text.size());
    return entry;
  }
  // Drops one reference; the last one frees the entry.
  static void unref(Entry* entry) noexcept {
    if (entry->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      entry->~Entry();
      ::operator delete(entry);
    }
  }
};

namespace {

using Entry = InternalString::Entry;

// Not noexcept on purpose: the standard table then keeps each node's hash
// beside it, so a probe compares hashes without reading the entries (one
// cache miss per entry passed, the cost of every new key).
struct EntryHash {
  using is_transparent = void;
  std::size_t operator()(const Entry* e) const { return e->hash; }
  std::size_t operator()(std::string_view text) const { return text_hash(text); }
};

struct EntryEq {
  using is_transparent = void;
  static std::string_view view(const Entry* e) { return e->text(); }
  static std::string_view view(std::string_view text) { return text; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return view(a) == view(b);
  }
};

constexpr std::size_t kFirstSweepThreshold = 65536;
constexpr std::size_t kShrinkAbove = 128;

struct Pool {
  std::mutex mutex;
  std::unordered_set<Entry*, EntryHash, EntryEq> table;
  std::size_t sweep_threshold = kFirstSweepThreshold;

  std::size_t capacity() const {
    return static_cast<std::size_t>(static_cast<double>(table.bucket_count()) * table.max_load_factor());
  }
  void shrink_to_fit() { table.rehash(0); }

  // Drops every entry that only the pool still holds.
  void sweep() {
    std::size_t removed = 0;
    for (auto it = table.begin(); it != table.end();) {
      Entry* e = *it;
      if (e->strong.load(std::memory_order_acquire) <= 1) {
        it = table.erase(it);
        Entry::unref(e);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed * 2 > table.size()) shrink_to_fit();
    sweep_threshold *= 2;
  }
};

// Created on first use and never destroyed, so handles that die during
// process exit (in static objects of any translation unit) still find it.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

}  // namespace

InternalString::InternalString(std::string_view text) {
  if (text.size() <= kMaxInlineLen) {
    word_ = 1 | (static_cast<std::uint64_t>(text.size()) << 1);
    std::memcpy(reinterpret_cast<char*>(&word_) + 1, text.data(), text.size());
    return;
  }
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (!p.table.empty()) {
    auto it = p.table.find(text);
    if (it != p.table.end()) {
      (*it)->strong.fetch_add(1, std::memory_order_relaxed);
      word_ = reinterpret_cast<std::uintptr_t>(*it);
      return;
    }
  }
  // One reference for the pool, one for this handle.
  std::unique_ptr<Entry, void (*)(Entry*)> fresh(Entry::create(text, 2), [](Entry* e) {
    e->~Entry();
    ::operator delete(e);
  });
  p.table.insert(fresh.get());
  word_ = reinterpret_cast<std::uintptr_t>(fresh.release());
  if (p.capacity() >= p.sweep_threshold) p.sweep();
}

InternalString::InternalString(const InternalString& other) noexcept : word_(other.word_) {
  if (!is_inline()) entry()->strong.fetch_add(1, std::memory_order_relaxed);
}

InternalString& InternalString::operator=(const InternalString& other) noexcept {
  if (this != &other) {
    InternalString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

InternalString& InternalString::operator=(InternalString&& other) noexcept {
  if (this != &other) {
    release();
    word_ = other.word_;
    other.word_ = kEmptyInline;
  }
  return *this;
}

std::string_view InternalString::as_str() const noexcept {
  if (is_inline()) return {reinterpret_cast<const char*>(&word_) + 1, static_cast<std::size_t>((word_ >> 1) & 7)};
  return entry()->text();
}

std::uint64_t InternalString::pooled_leading_bytes() const noexcept {
  // Pooled texts are longer than the inline limit: eight bytes are there.
  std::uint64_t raw = 0;
  std::memcpy(&raw, entry()->bytes(), sizeof(raw));
  return std::byteswap(raw);
}

std::size_t InternalString::ref_count() const noexcept {
  return is_inline() ? 0 : entry()->strong.load(std::memory_order_acquire);
}

std::uint64_t InternalString::hash() const noexcept { return is_inline() ? text_hash(as_str()) : entry()->hash; }

std::string InternalString::debug_string() const { return "InternalString(" + debug_quoted(as_str()) + ")"; }

void InternalString::release() noexcept {
  if (is_inline()) return;
  Entry* e = entry();
  word_ = kEmptyInline;
  // Only this handle and the pool hold it: take it out of the pool. A
  // handle taken from the pool meanwhile keeps the text alive on its own.
  if (e->strong.load(std::memory_order_acquire) == 2) {
    e->strong.fetch_add(1, std::memory_order_relaxed);
    {
      Pool& p = pool();
      std::lock_guard lock(p.mutex);
      auto it = p.table.find(e->text());
      if (it != p.table.end() && *it == e) {
        p.table.erase(it);
        Entry::unref(e);
      }
      if (p.capacity() > kShrinkAbove && p.table.size() * 2 < p.capacity()) p.shrink_to_fit();
    }
    Entry::unref(e);
  }
  Entry::unref(e);
}

InternPoolStats intern_pool_stats() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return {p.table.size(), p.capacity(), p.sweep_threshold};
}

}  // namespace velkor::docengine
