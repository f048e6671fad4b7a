// HeldFragments: the payloads an ended BLE assembly held, by fragment index,
// in one buffer with where each ends: a few bytes a fragment besides its
// payload, however small the payloads a peer sends. Value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"

namespace velkor::transport::ble {

// Payloads by fragment index, as an assembly collects them.
using FragmentPayloads = std::map<std::uint16_t, Bytes>;

// Heap bytes counted for each kept entry besides its fragments: the table
// node with its id text, the time index node, and what the allocator adds
// to each block. More than they take, so that what the budgets count is
// never less than what the entries hold.
inline constexpr std::uint64_t KEPT_ENTRY_OVERHEAD = 256;

class HeldFragments {
 public:
  HeldFragments() = default;
  explicit HeldFragments(const FragmentPayloads& fragments);

  // The payloads by index again.
  FragmentPayloads payloads() const;
  // The payload held at `index`, if any.
  std::optional<ByteView> at(std::uint16_t index) const;
  // Every payload in index order, joined: the message's encoding when the
  // fragments are all there.
  ByteView joined() const { return payload_; }
  // Heap bytes the fragments take: payloads, indices and ends.
  std::uint64_t heap_bytes() const;

 private:
  std::vector<std::uint16_t> indices_;  // ascending
  std::vector<std::uint32_t> ends_;     // where each payload ends in payload_
  Bytes payload_;
};

}  // namespace velkor::transport::ble
