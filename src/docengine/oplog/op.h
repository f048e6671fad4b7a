// One operation of a change: what it does to which container, and how many
// counters (atoms) it takes. Values sharing immutable payloads; not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list/inner_list_op.h"
#include "docengine/oplog/block_value.h"
#include "docengine/oplog/tree_op.h"

namespace velkor::docengine {

class SharedArena;

struct MapSet {
  InternalString key;
  std::optional<SorvValue> value;  // none: the key is deleted
  friend bool operator==(const MapSet&, const MapSet&) = default;
};

// Contents newer than the core kinds: counter increments, and ops of kinds
// this version does not know, kept as stored so they can be written back.
struct CounterIncrement {
  double amount = 0;
  friend bool operator==(const CounterIncrement&, const CounterIncrement&) = default;
};
// The stored value is boxed and immutable: copies share it.
class UnknownOp {
 public:
  UnknownOp(std::int32_t prop, BlockValue value)
      : prop(prop), value_(std::make_shared<const BlockValue>(std::move(value))) {}

  const BlockValue& value() const { return *value_; }
  friend bool operator==(const UnknownOp& a, const UnknownOp& b) { return a.prop == b.prop && *a.value_ == *b.value_; }

  std::int32_t prop = 0;

 private:
  std::shared_ptr<const BlockValue> value_;
};
using FutureOp = std::variant<CounterIncrement, UnknownOp>;

class OpContent {
 public:
  using Tree = std::shared_ptr<const TreeOp>;
  using Variant = std::variant<InnerListOp, MapSet, Tree, FutureOp>;

  // Out of line for the reason given at InnerListOp's constructors.
  OpContent(InnerListOp v);       // NOLINT: every kind converts
  OpContent(MapSet v);            // NOLINT
  OpContent(Tree v);              // NOLINT
  OpContent(FutureOp v);          // NOLINT
  OpContent(CounterIncrement v);  // NOLINT
  OpContent(UnknownOp v);         // NOLINT

  const Variant& variant() const { return v_; }
  const InnerListOp* list() const { return std::get_if<InnerListOp>(&v_); }
  InnerListOp* list() { return std::get_if<InnerListOp>(&v_); }
  const MapSet* map() const { return std::get_if<MapSet>(&v_); }
  const TreeOp* tree() const {
    const Tree* t = std::get_if<Tree>(&v_);
    return t != nullptr ? t->get() : nullptr;
  }
  const FutureOp* future() const { return std::get_if<FutureOp>(&v_); }

  std::uint64_t atom_len() const;
  // Atoms [from, to); kinds of one atom allow only 0..1 (InternalFault
  // "assertion failed: from == 0 && to == 1").
  OpContent slice(std::uint64_t from, std::uint64_t to) const;
  // Estimated encoded size in bytes, which decides when a change block is
  // full. A list insert into a container that is no sequence is an InternalFault.
  std::size_t estimate_storage_size(ContainerType container) const;

  friend bool operator==(const OpContent& a, const OpContent& b);

 private:
  Variant v_;
};

// The raw content a transaction hands in for a local edit.
struct RawListInsert {
  std::vector<SorvValue> values;
  std::uint64_t pos = 0;
};
struct RawTextInsert {
  std::string text;
  std::uint32_t unicode_len = 0;
  std::uint32_t pos = 0;
};
using RawListOp = std::variant<RawListInsert, RawTextInsert, InnerListOp::Delete, InnerListOp::Move, InnerListOp::Set,
                               InnerListOp::StyleStart, InnerListOp::StyleEnd>;
using RawOpContent = std::variant<MapSet, RawListOp, OpContent::Tree, CounterIncrement, UnknownOp>;

struct Op {
  Counter counter = 0;  // of the first atom
  ContainerIdx container;
  OpContent content;

  // Inserted values and text go into the document's arena.
  static Op from_local(RawOpContent raw, ContainerIdx container, Counter counter, SharedArena& arena);

  std::uint64_t atom_len() const { return content.atom_len(); }
  Counter end_counter() const;
  // Atoms [from, to). REQUIRES: from < to <= atom_len() (else InternalFault
  // "{to} should be greater than {from}" or "assertion failed: to <= self.atom_len()").
  Op slice(std::uint64_t from, std::uint64_t to) const;
  std::size_t estimate_storage_size() const { return content.estimate_storage_size(container.get_type()); }

  friend bool operator==(const Op&, const Op&) = default;
};

// Atom lengths as counters; a length above 2^31 - 1 is an InternalFault.
Counter atom_len_as_counter(std::uint64_t len);

}  // namespace velkor::docengine
