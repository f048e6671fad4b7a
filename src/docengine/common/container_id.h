// Container ids (a root by name and type, any other by its creating operation
// and type) with byte, compact and text forms. Values; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "docengine/common/container_type.h"
#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_error.h"
#include "platform/base/bytes.h"
#include "platform/codec/codec_error.h"

namespace velkor::docengine {

// The longest byte form a container id may have: its state is stored under
// that form as a sorted-table key, and table keys have 16-bit lengths.
inline constexpr std::size_t kMaxContainerIdBytes = 65'535;

class ContainerID {
 public:
  ContainerID() = default;  // the root Text named ""
  static ContainerID root(InternalString name, ContainerType type) { return ContainerID(std::move(name), type); }
  static ContainerID root(std::string_view name, ContainerType type) { return root(InternalString(name), type); }
  static ContainerID normal(PeerID peer, Counter counter, ContainerType type) {
    return ContainerID(peer, counter, type);
  }
  static ContainerID normal(ID id, ContainerType type) { return normal(id.peer, id.counter, type); }

  bool is_root() const { return is_root_; }
  bool is_normal() const { return !is_root_; }
  ContainerType container_type() const { return type_; }
  // Root ids only (empty for normal ids).
  const InternalString& name() const { return name_; }
  // Normal ids only (zero for root ids).
  PeerID peer() const { return peer_; }
  Counter counter() const { return counter_; }
  ID id() const { return {peer_, counter_}; }

  // Normal: wire code, peer (8 bytes LE), counter (4 bytes LE).
  // Root: 0x80 | wire code, LEB128 name length, name.
  Bytes to_bytes() const;
  // Whether to_bytes() is at most kMaxContainerIdBytes long, worked out
  // without building it.
  bool fits_state_key() const;
  // The compact serialiser form (variant, body, type byte).
  void write_compact(Bytes& out) const;
  // Reads the compact form and advances `input`.
  static std::expected<ContainerID, platform::codec::CodecError> read_compact(ByteView& input);

  // A root whose name names a mergeable child of a map key (mergeable.h).
  bool is_mergeable_child() const;
  // The parent map of a mergeable child; nothing for any other id.
  std::optional<ContainerID> mergeable_parent() const;

  // "cid:root-doc:Map", "cid:4@7:List".
  std::string to_string() const;
  // "Root(\"doc\" Map)", "Normal(List 4@7)".
  std::string debug_string() const;

  // Contributions to a running hash (variant, name or peer and counter, type).
  void hash_into(FxHasher& hasher) const;
  std::uint64_t hash() const {
    FxHasher h;
    hash_into(h);
    return h.finish();
  }

  friend bool operator==(const ContainerID& a, const ContainerID& b) {
    if (a.is_root_ != b.is_root_ || a.type_ != b.type_) return false;
    return a.is_root_ ? a.name_ == b.name_ : (a.peer_ == b.peer_ && a.counter_ == b.counter_);
  }

 private:
  ContainerID(InternalString name, ContainerType type) : is_root_(true), type_(type), name_(std::move(name)) {}
  ContainerID(PeerID peer, Counter counter, ContainerType type)
      : is_root_(false), type_(type), peer_(peer), counter_(counter) {}

  bool is_root_ = true;
  ContainerType type_;
  InternalString name_;
  PeerID peer_ = 0;
  Counter counter_ = 0;
};

// Every malformed input is DecodeError("Decode container id failed").
std::expected<ContainerID, SorvError> container_id_from_bytes(ByteView bytes);
// For bytes the engine wrote itself: a failure is an InternalFault.
ContainerID container_id_from_bytes_or_panic(ByteView bytes);

}  // namespace velkor::docengine

template <>
struct std::hash<velkor::docengine::ContainerID> {
  std::size_t operator()(const velkor::docengine::ContainerID& id) const noexcept { return id.hash(); }
};
