// One style mark of a text: a key with a value and expand flags, set by one op.
// Immutable once made and shared by the two anchors of its mark; safe from any thread.
#pragma once

#include <compare>
#include <memory>
#include <string>

#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list/text_style_info.h"

namespace velkor::docengine {

struct StyleOp {
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter cnt = 0;  // the style start op; its end op has cnt + 1
  InternalString key;
  SorvValue value;
  TextStyleInfo info;

  ID id() const { return {peer, cnt}; }

  // StyleOp { lamport: 20, peer: 1, cnt: 10, key: "bold", value: Bool(true), info: TextStyleInfo { … } }
  std::string debug_string() const;
  // Over the six fields in declaration order: marks equal by `same_style`
  // hash equal, shared or not.
  std::uint64_t hash() const;
};

using SharedStyleOp = std::shared_ptr<const StyleOp>;

// Marks are ordered by (lamport, peer); for one key the greatest is in force.
inline std::strong_ordering style_order(const StyleOp& a, const StyleOp& b) {
  if (auto c = a.lamport <=> b.lamport; c != 0) return c;
  return a.peer <=> b.peer;
}

// The same mark: one shared object, or every field equal.
bool same_style(const StyleOp& a, const StyleOp& b);

}  // namespace velkor::docengine
