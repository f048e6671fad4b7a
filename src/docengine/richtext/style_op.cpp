/*
 * Prints, hashes and compares style marks by value. The hash and same_style cover the same six
 * fields and must change together: a field that is hashed but not compared would let equal marks
 * hash apart.
 */
#include "docengine/richtext/style_op.h"

#include "docengine/common/debug_text.h"

namespace velkor::docengine {

std::string StyleOp::debug_string() const {
  return "StyleOp { lamport: " + std::to_string(lamport) + ", peer: " + std::to_string(peer) +
         ", cnt: " + std::to_string(cnt) + ", key: " + debug_quoted(key.as_str()) + ", value: " + value.debug_string() +
         ", info: " + info.debug_string() + " }";
}

std::uint64_t StyleOp::hash() const {
  FxHasher hasher;
  hasher.add(lamport).add(peer).add(static_cast<std::uint32_t>(cnt)).add_str(key.as_str());
  value.hash_into(hasher);
  return hasher.add(info.to_byte()).finish();
}

bool same_style(const StyleOp& a, const StyleOp& b) {
  // Two anchors sharing one object are settled by address, without comparing the key and value.
  return &a == &b || (a.lamport == b.lamport && a.peer == b.peer && a.cnt == b.cnt && a.key == b.key &&
                      a.value == b.value && a.info == b.info);
}

}  // namespace velkor::docengine
