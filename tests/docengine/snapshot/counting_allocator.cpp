/*
 * Replaces global operator new and delete so that the bytes requested through them can be
 * measured. The replaced forms lead to one allocate and one free function, which keep the live
 * total and raise the peak; a reset makes the current total the base from which growth is
 * measured. Headers are left out of the totals.
 */
#include "counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Each block carries its size in front of it, so delete knows what it frees.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// These are constant-initialized, so allocations made during static initialization are already
// counted correctly.
std::atomic<std::size_t> g_now{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_base{0};

void* counted_alloc(std::size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = size;
  const std::size_t now = g_now.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has recorded a level at
  // least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void counted_free(void* p) noexcept {
  // Deleting null is legal and has no header to step back to.
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - kHeader;
  g_now.fetch_sub(*static_cast<std::size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // The exception must be caught here, because leaving a noexcept function would terminate the
    // program.
    return counted_alloc(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace velkor::docengine::testing {

std::size_t allocated_now() { return g_now.load(std::memory_order_relaxed); }

void reset_allocation_peak() {
  // One load feeds both stores, so base and peak start out equal.
  const std::size_t now = g_now.load(std::memory_order_relaxed);
  g_base.store(now, std::memory_order_relaxed);
  g_peak.store(now, std::memory_order_relaxed);
}

std::size_t allocation_peak_growth() {
  return g_peak.load(std::memory_order_relaxed) - g_base.load(std::memory_order_relaxed);
}

}  // namespace velkor::docengine::testing
