// The columnar decoders state parts and change blocks are built from (run
// length, boolean runs, delta runs, delta of delta, tables and byte-string
// columns) and the frontiers codec. The first byte picks the decoder, the
// second the value count; values that decode must survive an encode and a
// second decode unchanged.
#include <algorithm>

#include "docengine/columnar/bool_rle.h"
#include "docengine/columnar/delta_of_delta.h"
#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/rle.h"
#include "docengine/columnar/table.h"
#include "docengine/version/frontiers.h"
#include "fuzz_support.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

// Large enough for every column a block of peer data holds in one go here,
// small enough that a forged run is refused quickly.
constexpr std::uint64_t kMaxColumnValues = 4096;

template <typename T>
void rle_case(ByteView column, std::uint64_t n) {
  ByteView cursor = column;
  const auto values = decode_rle_n<T>(cursor, n);
  if (!values) return;
  const Bytes again = encode_rle(*values);
  ByteView again_cursor = again;
  fuzz::require(decode_rle_n<T>(again_cursor, n) == *values && again_cursor.empty(), "rle round trip");
}

void bool_rle_case(ByteView column, std::uint64_t n) {
  ByteView cursor = column;
  const auto values = decode_bool_rle_n(cursor, n);
  if (!values) return;
  const Bytes again = encode_bool_rle(*values);
  ByteView again_cursor = again;
  fuzz::require(decode_bool_rle_n(again_cursor, n) == *values, "bool rle round trip");
}

template <typename T>
void delta_rle_case(ByteView column) {
  const auto values = decode_delta_rle<T>(column, kMaxColumnValues);
  if (!values) return;
  fuzz::require(values->size() <= kMaxColumnValues, "delta rle stays within its bound");
  fuzz::require(decode_delta_rle<T>(encode_delta_rle(*values), kMaxColumnValues) == *values, "delta rle round trip");
}

void delta_of_delta_case(ByteView column, std::uint64_t n) {
  auto decoder = DeltaOfDeltaDecoder::make(column);
  if (!decoder) return;
  const auto values = decoder->decode_n<std::int64_t>(n);
  if (!values) return;
  const Bytes again = encode_delta_of_delta(*values);
  auto again_decoder = DeltaOfDeltaDecoder::make(again);
  fuzz::require(again_decoder.has_value() && again_decoder->decode_n<std::int64_t>(n) == *values,
                "delta of delta round trip");
}

void table_case(ByteView table, std::uint64_t n) {
  const auto columns = open_table(table, n % 8);
  if (!columns) return;
  for (ByteView column : *columns) {
    const auto strings = decode_byte_string_column(column);
    if (!strings) continue;
    const Bytes again_bytes = encode_byte_string_column(*strings);
    const auto again = decode_byte_string_column(again_bytes);
    fuzz::require(again.has_value() && again->size() == strings->size(), "byte string column round trip");
    for (std::size_t i = 0; i < strings->size(); ++i) {
      fuzz::require(std::ranges::equal((*again)[i], (*strings)[i]), "byte string column round trip");
    }
  }
}

void frontiers_case(ByteView bytes) {
  const auto frontiers = Frontiers::decode(bytes);
  if (!frontiers) return;
  fuzz::require(Frontiers::decode(frontiers->encode()) == *frontiers, "frontiers round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t selector = data[0];
  const std::uint64_t n = data[1] * 16u;
  const ByteView column = fuzz::input_bytes(data + 2, size - 2);
  switch (selector % 10) {
    case 0: rle_case<std::uint64_t>(column, n); break;
    case 1: rle_case<std::uint32_t>(column, n); break;
    case 2: rle_case<std::uint8_t>(column, n); break;
    case 3: bool_rle_case(column, n); break;
    case 4: delta_rle_case<std::uint32_t>(column); break;
    case 5: delta_rle_case<std::int64_t>(column); break;
    case 6: delta_of_delta_case(column, n); break;
    case 7: table_case(column, n); break;
    case 8: frontiers_case(column); break;
    default: delta_rle_case<std::uint64_t>(column); break;
  }
  return 0;
}
