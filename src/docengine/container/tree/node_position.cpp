/*
 * Maps an op's optional parent id to a kind of tree parent, and gives tree positions their default
 * index, debug text and hash. Only the node kind carries a usable id, so callers check the kind
 * before node_id().
 */
#include "docengine/container/tree/node_position.h"

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

TreeParentId TreeParentId::from_op_parent(const std::optional<TreeID>& parent) {
  if (!parent) return root();
  // The deleted root is itself a TreeID, so it must be caught before the node case.
  if (*parent == kDeletedTreeRoot) return deleted();
  return node(*parent);
}

TreeID TreeParentId::node_id() const {
  if (kind_ != Kind::Node) throw InternalFault("called `Option::unwrap()` on a `None` value");
  return id_;
}

std::string TreeParentId::debug_string() const {
  switch (kind_) {
    case Kind::Node: return "Node(" + id_.debug_string() + ")";
    case Kind::Root: return "Root";
    case Kind::Deleted: return "Deleted";
    case Kind::Unexist: break;
  }
  return "Unexist";
}

const FractionalIndex& default_fractional_index() {
  // Built once, on the first call; the reference stays valid afterwards.
  static const FractionalIndex shared(Bytes{0x80});
  return shared;
}

std::string fractional_index_hex(const FractionalIndex& index) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(index.bytes().size() * 2);
  for (const std::uint8_t b : index.bytes()) {
    // High half first, two digits a byte: 0x80 gives "80".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string NodePosition::debug_string() const {
  return "NodePosition { position: FractionalIndex(" + fractional_index_hex(position) + "), idlp: " +
         idlp.to_string() + " }";
}

}  // namespace velkor::docengine

std::size_t std::hash<velkor::docengine::TreeParentId>::operator()(
    const velkor::docengine::TreeParentId& p) const noexcept {
  const std::size_t kind = static_cast<std::size_t>(p.kind());
  // node_id() would throw here, and an exception leaving a noexcept function ends the program.
  if (!p.is_node()) return kind * 0x9E3779B97F4A7C15ull;
  return std::hash<velkor::docengine::TreeID>{}(p.node_id()) ^ kind;
}
