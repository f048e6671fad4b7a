// Receiving a 100 MiB file cut into 4 KiB chunks (the BLE chunk size):
// decoding each binary chunk, accepting it into the assembly, and joining
// and verifying the file. Reports throughput and the peak heap the
// receiving side holds on top of the encoded input.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "file_transfer/file_transfer_manager.h"
#include "platform/time/clock.h"

// The heap is counted through the global allocation functions; sanitizer
// builds keep their own allocator, and report no peak.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};

void note_allocation(void* p) {
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void note_release(void* p) {
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  note_release(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#else
namespace {
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};
}  // namespace
#endif

namespace velkor::file_transfer {
namespace {

constexpr std::size_t kFileSize = 100 * 1024 * 1024;
constexpr std::uint64_t kChunkSize = 4096;

// The encoded chunks as they would arrive in message bodies.
const std::vector<Bytes>& encoded_chunks() {
  static const std::vector<Bytes> encoded = [] {
    Bytes file(kFileSize);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto& b : file) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    FileTransferManager sender(kEngineFileTransferLimits, platform::time::system_clock());
    const std::vector<FileChunk> prepared = sender.prepare_outbound("bench-file", "bench.bin", file, kChunkSize).value();
    std::vector<Bytes> out;
    for (const FileChunk& c : prepared) {
      out.push_back(write_binary_file_chunk(c));
    }
    return out;
  }();
  return encoded;
}

void BM_Assemble100MiBFrom4KiBChunks(benchmark::State& state) {
  const std::vector<Bytes>& chunks = encoded_chunks();
  std::int64_t peak_extra = 0;
  for (auto _ : state) {
    const std::int64_t base = g_live_bytes.load();
    g_peak_bytes.store(base);
    FileTransferManager receiver(kEngineFileTransferLimits, platform::time::system_clock());
    for (const Bytes& encoded : chunks) {
      auto chunk = read_binary_file_chunk(encoded);
      if (!chunk || !receiver.process_chunk("peer", std::move(*chunk))) state.SkipWithError("chunk refused");
    }
    auto file = receiver.finalize("peer", "bench-file");
    if (!file || file->size() != kFileSize) state.SkipWithError("assembly failed");
    benchmark::DoNotOptimize(file);
    peak_extra = std::max(peak_extra, g_peak_bytes.load() - base);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
  state.counters["chunks"] = static_cast<double>(chunks.size());
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_extra) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Assemble100MiBFrom4KiBChunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::file_transfer
