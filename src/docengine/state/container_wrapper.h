// One slot of the container store: a container's stored bytes, decoded in
// three stages (header, value part, state part) only when a caller needs
// them, or its live state. Not thread-safe: used under the document-state lock.
//
// Stored bytes: the wire type code (any code past 5 is Unknown with that
// kind byte), the depth (u64 LEB128), a parent flag (0 or 1) and, after a 1,
// the parent id in compact form; then the value part of the type (text,
// map entries, list values, counter total; nothing for trees and unknown
// types) and the state part (the rest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/container_type.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"
#include "docengine/state/configure.h"
#include "docengine/state/container_state.h"

namespace velkor::docengine {

class SharedArena;

// What the states of one import may still build without input bytes behind
// them: invisible movable-list items and expanded tree positions.
struct StoredGrowthBudget {
  std::uint64_t invisible_items = 0;
  std::size_t position_bytes = 0;
};

// What decoding a wrapper needs beyond its bytes: states carry their index,
// texts the style table, trees the peer that edits them. Without a growth
// budget each state is held to its own kind's limits.
struct WrapperDecodeContext {
  ContainerIdx idx;
  const Configure* config = nullptr;
  PeerID peer = 0;
  const StoredGrowthBudget* growth = nullptr;
};

class ContainerWrapper {
 public:
  // Around a live state: parent and depth as the arena records them; unflushed.
  ContainerWrapper(ContainerState state, SharedArena& arena);
  // Parses the header of stored bytes ("Decode container state failed");
  // the buffer is shared, not copied. The wrapper starts flushed.
  static std::expected<ContainerWrapper, SorvError> from_bytes(BytesSlice bytes);

  ContainerType container_type() const { return type_; }
  // Whether the wrapper holds the container of `idx`: the same index type
  // code (for unknown types 16 + the low four bits of the kind byte).
  bool matches(ContainerIdx idx) const { return type_.to_idx_code() == (idx.to_raw() >> ContainerIdx::kPositionBits); }
  const std::optional<ContainerID>& parent() const { return parent_; }
  // A decoded wrapper takes its parent and depth from the arena again (both
  // may be learnt after the state was created).
  void refresh_place(SharedArena& arena);
  std::uint64_t depth() const { return depth_; }

  bool is_flushed() const { return flushed_; }
  void set_flushed(bool flushed) { flushed_ = flushed; }

  // The live state once decoded; empty while the wrapper holds bytes.
  const std::optional<ContainerState>& state() const { return state_; }
  // Handing out a mutable state means the stored copy may go stale.
  // REQUIRES: the state is decoded (else InternalFault).
  ContainerState& state_mut();
  // Whether the value part was read (or the state decoded).
  bool has_decoded_value() const { return state_.has_value() || lazy_.has_value(); }

  // Stage 2: the value part ("Decode list value failed", "Decode map value
  // failed", "Decode counter value failed"); a tree decodes its state here.
  std::expected<void, SorvError> decode_value(const WrapperDecodeContext& ctx);
  // Stage 3: the live state; on failure the wrapper stays encoded.
  std::expected<void, SorvError> decode_state(const WrapperDecodeContext& ctx);

  std::expected<SorvValue, SorvError> get_value(const WrapperDecodeContext& ctx);
  // The same answer, leaving the wrapper as it is.
  std::expected<SorvValue, SorvError> get_value_readonly(const WrapperDecodeContext& ctx) const;

  // Reads that decode at most the value part. Bytes that do not decode here
  // were validated when they were imported: a failure is an InternalFault.
  std::optional<std::uint64_t> text_len_utf8(const WrapperDecodeContext& ctx);
  std::optional<std::uint64_t> text_len_utf16(const WrapperDecodeContext& ctx);
  std::optional<std::uint64_t> text_len_unicode(const WrapperDecodeContext& ctx);
  // Elements of a list, visible elements of a movable list; 0 otherwise.
  std::size_t list_len(const WrapperDecodeContext& ctx);
  std::optional<SorvValue> map_get(const WrapperDecodeContext& ctx, std::string_view key);

  // The stored bytes: a copy of the parsed bytes while undecoded (REQUIRES
  // flushed, else InternalFault "lazy container should be flushed"), else
  // written from the state.
  Bytes encode() const;

 private:
  // The value part once read; texts also keep their lengths.
  struct LazyValue {
    SorvValue value;
    bool is_text = false;
    std::uint64_t unicode_len = 0;
    std::uint64_t utf16_len = 0;
  };

  ContainerWrapper(ContainerType type, std::uint64_t depth, std::optional<ContainerID> parent, BytesSlice bytes,
                   std::uint32_t value_offset);
  std::optional<std::uint64_t> text_len(const WrapperDecodeContext& ctx, int unit);
  std::expected<SorvValue, SorvError> value_from_state() const;

  ContainerType type_;
  std::uint64_t depth_ = 0;
  std::optional<ContainerID> parent_;
  std::optional<ContainerState> state_;
  // The encoded holder, dropped once the state is decoded.
  BytesSlice bytes_;
  std::uint32_t value_offset_ = 0;
  std::optional<std::uint32_t> state_offset_;
  std::optional<LazyValue> lazy_;
  bool flushed_ = false;
};

}  // namespace velkor::docengine
