#include "docengine/kv_store/compress.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

struct CctxFree {
  void operator()(LZ4F_cctx* ctx) const { LZ4F_freeCompressionContext(ctx); }
};
struct DctxFree {
  void operator()(LZ4F_dctx* ctx) const { LZ4F_freeDecompressionContext(ctx); }
};

// The frame block size grows with the payload so that small blocks do not pay
// for a 4 MiB window in the decoder.
LZ4F_blockSizeID_t block_size_id(std::size_t payload_len) {
  if (payload_len <= 64 * 1024) return LZ4F_max64KB;
  if (payload_len <= 256 * 1024) return LZ4F_max256KB;
  return LZ4F_max4MB;
}

void check_lz4(std::size_t code) {
  if (LZ4F_isError(code)) throw InternalFault(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(code));
}

// One context per thread: creating one allocates and clears its tables,
// which would otherwise dominate the cost of small blocks.
LZ4F_cctx* thread_cctx() {
  thread_local const std::unique_ptr<LZ4F_cctx, CctxFree> ctx = [] {
    LZ4F_cctx* raw = nullptr;
    check_lz4(LZ4F_createCompressionContext(&raw, LZ4F_VERSION));
    return std::unique_ptr<LZ4F_cctx, CctxFree>(raw);
  }();
  return ctx.get();
}

LZ4F_dctx* thread_dctx() {
  thread_local const std::unique_ptr<LZ4F_dctx, DctxFree> ctx = [] {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
      throw InternalFault("LZ4 decompression context could not be created");
    }
    return std::unique_ptr<LZ4F_dctx, DctxFree>(raw);
  }();
  LZ4F_resetDecompressionContext(ctx.get());
  return ctx.get();
}

// Where a frame is measured: reused, so that measuring a frame of any
// length holds this much.
std::span<std::uint8_t> thread_scratch() {
  constexpr std::size_t kScratchLen = 64 * 1024;
  thread_local const std::unique_ptr<std::uint8_t[]> scratch =
      std::make_unique_for_overwrite<std::uint8_t[]>(kScratchLen);
  return {scratch.get(), kScratchLen};
}

// Wrap: `out` is written again from its start whenever it is full, and only
// the length counts. Fill: the output must fit `out`.
enum class Output : std::uint8_t { Wrap, Fill };

// Runs the whole frame through the decoder: the decoded length, or the
// decoder's error; more than `max_output` bytes is one.
std::expected<std::size_t, SorvError> run_frame(ByteView stored, std::span<std::uint8_t> out, Output mode,
                                                std::size_t max_output) {
  const auto fail = [](std::string text) { return std::unexpected(SorvError::decode_error(std::move(text))); };
  LZ4F_dctx* ctx = thread_dctx();
  std::size_t produced = 0;
  std::size_t at = 0;
  std::size_t in_pos = 0;
  for (;;) {
    if (mode == Output::Wrap && at == out.size()) at = 0;
    std::size_t dst_len = out.size() - at;
    std::size_t src_len = stored.size() - in_pos;
    const std::size_t hint =
        LZ4F_decompress(ctx, out.data() + at, &dst_len, stored.data() + in_pos, &src_len, nullptr);
    if (LZ4F_isError(hint)) return fail(LZ4F_getErrorName(hint));
    in_pos += src_len;
    at += dst_len;
    produced += dst_len;
    if (produced > max_output) return fail("Decompressed size exceeds limit");
    if (hint == 0) {
      if (in_pos != stored.size()) return fail("Unexpected bytes after LZ4 frame");
      return produced;
    }
    if (src_len == 0 && dst_len == 0) return fail("Incomplete LZ4 frame");
  }
}

}  // namespace

std::optional<CompressionType> compression_type_from_byte(std::uint8_t value) {
  switch (value) {
    case 0: return CompressionType::None;
    case 1: return CompressionType::LZ4;
    default: return std::nullopt;
  }
}

const char* compression_type_name(CompressionType type) {
  return type == CompressionType::None ? "None" : "LZ4";
}

void compress_block(Bytes& out, ByteView payload, CompressionType type) {
  if (type == CompressionType::None) {
    out.insert(out.end(), payload.begin(), payload.end());
    return;
  }
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = block_size_id(payload.size());
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.frameType = LZ4F_frame;
  prefs.frameInfo.contentSize = 0;
  prefs.frameInfo.dictID = 0;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  // The payload goes in with one update, so flushing at once writes the same
  // blocks as flushing at the end, and keeps the output bound near the
  // payload size instead of a whole frame block.
  prefs.autoFlush = 1;

  LZ4F_cctx* ctx = thread_cctx();
  const std::size_t start = out.size();
  out.resize(start + LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(payload.size(), &prefs));
  std::size_t pos = start;
  std::size_t n = LZ4F_compressBegin(ctx, out.data() + pos, out.size() - pos, &prefs);
  check_lz4(n);
  pos += n;
  n = LZ4F_compressUpdate(ctx, out.data() + pos, out.size() - pos, payload.data(), payload.size(), nullptr);
  check_lz4(n);
  pos += n;
  n = LZ4F_compressEnd(ctx, out.data() + pos, out.size() - pos, nullptr);
  check_lz4(n);
  pos += n;
  out.resize(pos);
}

std::expected<BytesSlice, SorvError> decompress_block(ByteView stored, CompressionType type, std::size_t max_output) {
  max_output = std::min<std::size_t>(max_output, std::numeric_limits<std::uint32_t>::max());
  if (type == CompressionType::None) {
    if (stored.size() > max_output) return std::unexpected(SorvError::decode_error("Decompressed size exceeds limit"));
    return BytesSlice::copy_from(stored);
  }
  // The frame runs through the scratch first and only its length is kept:
  // the output never grows past the budget, and is written once where it
  // stays. A frame that fits the scratch is taken from there.
  const std::span<std::uint8_t> scratch = thread_scratch();
  const auto measured = run_frame(stored, scratch, Output::Wrap, max_output);
  if (!measured) return std::unexpected(measured.error());
  const std::size_t len = *measured;
  if (len == 0) return BytesSlice();
  auto block = std::make_shared<ByteBlock>(static_cast<std::uint32_t>(len));
  if (len <= scratch.size()) {
    std::memcpy(block->data(), scratch.data(), len);
  } else {
    const auto decoded = run_frame(stored, std::span(block->data(), len), Output::Fill, len);
    fault_unless(decoded.has_value() && *decoded == len, "an LZ4 frame decoded differently the second time");
  }
  return BytesSlice(std::move(block), 0, static_cast<std::uint32_t>(len));
}

std::size_t lz4_expansion_bound(std::size_t stored_len) {
  return saturating_add(saturating_mul(stored_len, std::size_t{255}), std::size_t{64});
}

}  // namespace velkor::docengine
