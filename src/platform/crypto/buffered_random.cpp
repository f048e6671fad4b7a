/*
 * Serves small draws from a prefilled block and passes draws of half a block or more straight to
 * the system source. The mutex guards the block, the read position and the fork count this object
 * last saw. Each small draw compares that count with the process-wide one before it touches the
 * block.
 */
#include "platform/crypto/buffered_random.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "platform/base/internal_fault.h"

namespace velkor::platform::crypto {

namespace {

// Bumped in every forked child before fork() returns there, so a buffer
// filled before the fork is never handed out twice (once per process).
std::atomic<std::uint64_t> g_fork_generation{0};

void note_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registers the handler on the first call. The constructor makes that call, so the handler is in
// place before any block is filled.
std::uint64_t current_fork_generation() {
  static const bool registered = [] {
    fault_unless(pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0, "Cannot register the fork handler");
    return true;
  }();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

BufferedRandom::BufferedRandom() : fork_generation_(current_fork_generation()) {}

BufferedRandom::~BufferedRandom() { OPENSSL_cleanse(block_.data(), block_.size()); }

// REQUIRES: `mutex_` is held.
void BufferedRandom::refill_locked() {
  random_bytes(block_);
  next_ = 0;
}

void BufferedRandom::fill(std::span<std::uint8_t> out) {
  // Large draws gain nothing from the block.
  if (out.size() >= kBlockBytes / 2) {
    random_bytes(out);
    return;
  }
  std::lock_guard lock(mutex_);
  const std::uint64_t generation = current_fork_generation();
  if (generation != fork_generation_) {
    OPENSSL_cleanse(block_.data(), block_.size());
    next_ = kBlockBytes;
    fork_generation_ = generation;
  }
  std::size_t done = 0;
  // A draw may span two blocks: with `next_` at 250, a request for 16 bytes takes 6, refills, then
  // takes 10.
  while (done < out.size()) {
    if (next_ == kBlockBytes) refill_locked();
    const std::size_t take = std::min(out.size() - done, kBlockBytes - next_);
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(next_), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    OPENSSL_cleanse(block_.data() + next_, take);
    next_ += take;
    done += take;
  }
}

}  // namespace velkor::platform::crypto
