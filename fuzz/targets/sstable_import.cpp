// Sorted-table import in checked mode, as a peer's exported store arrives.
// The checksums are no secret (any sender computes them), so the target
// recomputes the meta and block checksums of whatever layout the input
// describes before importing; the fuzzer then reaches block decoding. An
// imported store must scan in both directions, answer point lookups and
// export a table that imports to the same content.
#include <algorithm>
#include <map>
#include <string>

#include "docengine/common/bytes_slice.h"
#include "docengine/kv_store/block.h"
#include "docengine/kv_store/key_bound.h"
#include "docengine/kv_store/mem_store.h"
#include "fuzz_support.h"
#include "platform/crypto/hash.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

std::uint32_t load_u32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
void store_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Block offsets of the meta entries, as far as they read; the meta checksum
// position when the whole meta block reads.
struct Layout {
  std::vector<std::size_t> offsets;
  std::optional<std::size_t> meta_checksum_at;
};

Layout read_layout(const Bytes& b, std::size_t meta_offset) {
  Layout layout;
  std::size_t at = meta_offset;
  const std::size_t end = b.size() - 4;
  auto take = [&](std::size_t n) { return at + n <= end ? (at += n, true) : false; };
  if (!take(4)) return layout;
  const std::size_t count = load_u32(b, meta_offset);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = at;
    if (!take(6)) return layout;
    const std::size_t key_len = b[entry + 4] | b[entry + 5] << 8;
    if (!take(key_len + 1)) return layout;
    const bool large = (b[at - 1] & 0x80) != 0;
    if (!large) {
      if (!take(2)) return layout;
      if (!take(b[at - 2] | b[at - 1] << 8)) return layout;
    }
    layout.offsets.push_back(load_u32(b, entry));
  }
  if (at + 4 <= end) layout.meta_checksum_at = at;
  return layout;
}

void fix_checksums(Bytes& b) {
  if (b.size() < 13) return;
  const std::size_t meta_offset = load_u32(b, b.size() - 4);
  if (meta_offset < 5 || meta_offset >= b.size() - 4) return;
  const Layout layout = read_layout(b, meta_offset);
  for (std::size_t i = 0; i < layout.offsets.size(); ++i) {
    const std::size_t start = layout.offsets[i];
    const std::size_t end = i + 1 < layout.offsets.size() ? layout.offsets[i + 1] : meta_offset;
    if (start < 5 || end > meta_offset || end < start + 4) continue;
    store_u32(b, end - 4, platform::crypto::xxhash32(ByteView(b).subspan(start, end - start - 4), kTableChecksumSeed));
  }
  if (layout.meta_checksum_at) {
    const std::size_t at = *layout.meta_checksum_at;
    store_u32(b, at, platform::crypto::xxhash32(ByteView(b).subspan(meta_offset + 4, at - meta_offset - 4),
                                                kTableChecksumSeed));
  }
}

std::map<Bytes, Bytes> contents(const MemKvStore& store) {
  std::map<Bytes, Bytes> out;
  auto it = store.scan(KeyBound::unbounded(), KeyBound::unbounded());
  while (auto e = it->next()) {
    const ByteView k = e->first.bytes();
    const ByteView v = e->second.bytes();
    fuzz::require(out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end())).second, "keys are unique");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes(data, data + size);
  // An input starting with 0 is imported as it is, so bad checksums stay reachable.
  if (!bytes.empty() && bytes[0] != 0) {
    fix_checksums(bytes);
  } else if (!bytes.empty()) {
    bytes.erase(bytes.begin());
  }
  MemKvStore store(4096, CompressionType::LZ4, false);
  if (!store.import_all(BytesSlice::copy_from(bytes))) return 0;

  const auto forward = contents(store);
  std::size_t backward = 0;
  auto it = store.scan(KeyBound::unbounded(), KeyBound::unbounded());
  while (it->next_back()) ++backward;
  fuzz::require(backward == forward.size(), "both directions see every entry");
  for (const auto& [key, value] : forward) {
    const auto got = store.get(key);
    fuzz::require(got.has_value() && std::ranges::equal(got->bytes(), value), "point lookups agree with the scan");
  }

  const BytesSlice exported = store.export_all();
  MemKvStore again(4096, CompressionType::LZ4, false);
  fuzz::require(again.import_all(exported).has_value(), "an exported table imports");
  fuzz::require(contents(again) == forward, "export and import keep the content");
  return 0;
}
