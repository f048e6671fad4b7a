// Row-at-a-time readers of the stored id tables of list states: full ids
// (peer index, counter, Lamport minus counter) and element ids (peer index,
// Lamport). Single-use values over borrowed column bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "docengine/columnar/delta_rle.h"

namespace velkor::docengine {

struct StoredIdRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  std::int32_t lamport_sub_counter = 0;
};

struct StoredIdLpRow {
  std::uint64_t peer_idx = 0;
  std::uint32_t lamport = 0;
};

// A table's rows end where its shortest column ends.
class StoredIdReader {
 public:
  StoredIdReader(ByteView peers, ByteView counters, ByteView lamports)
      : peers_(peers), counters_(counters), lamports_(lamports) {}

  ColumnarResult<std::optional<StoredIdRow>> next() {
    auto p = peers_.next();
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::nullopt;
    auto c = counters_.next();
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::nullopt;
    auto l = lamports_.next();
    if (!l) return std::unexpected(l.error());
    if (!*l) return std::nullopt;
    return StoredIdRow{**p, **c, **l};
  }

 private:
  DeltaRleDecoder<std::uint64_t> peers_;
  DeltaRleDecoder<std::int32_t> counters_;
  DeltaRleDecoder<std::int32_t> lamports_;
};

class StoredIdLpReader {
 public:
  StoredIdLpReader(ByteView peers, ByteView lamports) : peers_(peers), lamports_(lamports) {}

  ColumnarResult<std::optional<StoredIdLpRow>> next() {
    auto p = peers_.next();
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::nullopt;
    auto l = lamports_.next();
    if (!l) return std::unexpected(l.error());
    if (!*l) return std::nullopt;
    return StoredIdLpRow{**p, **l};
  }

 private:
  DeltaRleDecoder<std::uint64_t> peers_;
  DeltaRleDecoder<std::uint32_t> lamports_;
};

}  // namespace velkor::docengine
