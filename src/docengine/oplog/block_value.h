// The value of one op as a change block stores it, kept whole for ops of a
// kind this version does not know so they travel on unchanged. Values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_value.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// The op's value kind in a change block's `value_type` column.
enum class ValueTypeCode : std::uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  I64 = 3,
  F64 = 4,
  Str = 5,
  Binary = 6,
  ContainerNumber = 7,
  MapDelete = 8,
  SpanDelete = 9,
  SmallInt = 10,
  Nested = 11,
  StyleBegin = 12,
  TreeMoveByIndex = 13,
  ElementMove = 14,
  ElementSet = 15,
  TreeMoveById = 16,
  Opaque = 17,  // any code from 17 to 127; the code itself travels in Opaque
};

struct BlockValue {
  struct StyleBegin {
    std::uint8_t info = 0;
    std::uint32_t len = 0;
    InternalString key;
    SorvValue value;
    friend bool operator==(const StyleBegin&, const StyleBegin&) = default;
  };
  struct TreeMoveByIndex {
    std::uint64_t target_idx = 0;
    std::uint8_t parent_flag = 0;  // non-zero: root level, no parent index
    std::uint64_t position = 0;
    std::uint64_t parent_idx = 0;
    friend bool operator==(const TreeMoveByIndex&, const TreeMoveByIndex&) = default;
  };
  struct ElementMove {
    std::uint32_t from = 0;
    std::uint64_t peer_idx = 0;
    std::uint32_t lamport = 0;
    friend bool operator==(const ElementMove&, const ElementMove&) = default;
  };
  struct ElementSet {
    std::uint64_t peer_idx = 0;
    std::uint32_t lamport = 0;
    SorvValue value;
    friend bool operator==(const ElementSet&, const ElementSet&) = default;
  };
  struct TreeMoveById {
    std::uint64_t target_peer_idx = 0;
    std::int32_t target_counter = 0;
    std::uint64_t position_idx = 0;
    std::uint8_t parent_flag = 0;  // non-zero: root level, no parent fields
    std::uint64_t parent_peer_idx = 0;
    std::int32_t parent_counter = 0;
    friend bool operator==(const TreeMoveById&, const TreeMoveById&) = default;
  };
  struct Opaque {
    std::uint8_t code = 0;  // 17..127
    Bytes bytes;
    friend bool operator==(const Opaque&, const Opaque&) = default;
  };

  // Null, True, False, MapDelete and SpanDelete carry nothing; I64, F64,
  // Str, Binary, ContainerNumber, SmallInt and Nested their one field.
  using Payload = std::variant<std::monostate, std::int64_t, double, std::string, Bytes, std::uint64_t, std::int32_t,
                               SorvValue, StyleBegin, TreeMoveByIndex, ElementMove, ElementSet, TreeMoveById, Opaque>;

  ValueTypeCode kind = ValueTypeCode::Null;
  Payload payload;

  friend bool operator==(const BlockValue&, const BlockValue&) = default;
};

}  // namespace velkor::docengine
