/*
 * Builds the bytes a leaf signature covers by encoding the whole leaf and cutting the signature
 * off its end.
 */
#include "platform/mls/leaf_node.h"

#include "platform/base/internal_fault.h"

namespace velkor::platform::mls {

Bytes without_trailing_signature(Bytes encoded, const Bytes& signature) {
  // The length prefix goes too: a 64-byte signature has a 2-byte prefix, so 66 bytes are cut.
  std::size_t tail = varint_size(signature.size()) + signature.size();
  fault_unless(tail <= encoded.size(), "signature longer than its enclosing encoding");
  encoded.resize(encoded.size() - tail);
  return encoded;
}

Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index) {
  TlsWriter w;
  w.raw(without_trailing_signature(encode(leaf), leaf.signature));
  // A key-package leaf is signed before it has a group or position.
  if (!leaf.source.holds<Lifetime>()) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

}  // namespace velkor::platform::mls
