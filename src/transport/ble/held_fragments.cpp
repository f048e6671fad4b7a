/*
 * Packs a map of payloads into one buffer plus two parallel arrays, and can rebuild the map from
 * them. The map iterates in ascending key order, so indices_ comes out sorted, which the binary
 * search in at() depends on.
 */
#include "transport/ble/held_fragments.h"

#include <algorithm>

namespace velkor::transport::ble {

HeldFragments::HeldFragments(const FragmentPayloads& fragments) {
  std::size_t total = 0;
  for (const auto& [index, payload] : fragments) total += payload.size();
  indices_.reserve(fragments.size());
  ends_.reserve(fragments.size());
  payload_.reserve(total);
  for (const auto& [index, payload] : fragments) {
    indices_.push_back(index);
    payload_.insert(payload_.end(), payload.begin(), payload.end());
    ends_.push_back(static_cast<std::uint32_t>(payload_.size()));
  }
}

FragmentPayloads HeldFragments::payloads() const {
  FragmentPayloads fragments;
  for (std::size_t i = 0; i < indices_.size(); ++i) {
    // Each payload begins where the previous one ends: lengths 3, 0 and 5 give ends 3, 3 and 8, so
    // the third spans 3 to 8.
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    // Keys come in ascending order, so the end hint is always right.
    fragments.emplace_hint(fragments.end(), indices_[i], Bytes(payload_.begin() + begin, payload_.begin() + ends_[i]));
  }
  return fragments;
}

std::optional<ByteView> HeldFragments::at(std::uint16_t index) const {
  const auto it = std::ranges::lower_bound(indices_, index);
  if (it == indices_.end() || *it != index) return std::nullopt;
  const auto i = static_cast<std::size_t>(it - indices_.begin());
  const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
  return ByteView(payload_).subspan(begin, ends_[i] - begin);
}

std::uint64_t HeldFragments::heap_bytes() const {
  return payload_.capacity() + indices_.capacity() * sizeof(std::uint16_t) + ends_.capacity() * sizeof(std::uint32_t);
}

}  // namespace velkor::transport::ble
