// Operation identifiers of the document engine: peers, counters, Lamport
// times, ids, spans and compact ids. Plain values; thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "docengine/common/fx_hash.h"

namespace velkor::docengine {

// A replica (one editing instance of a document).
using PeerID = std::uint64_t;
// `PeerID::MAX`: reserved for internal use, never names a replica.
inline constexpr PeerID kPeerIdMax = UINT64_MAX;
using Counter = std::int32_t;
using Lamport = std::uint32_t;

struct CompactId;
struct CompactIdLp;

struct ID {
  PeerID peer = 0;
  Counter counter = 0;

  // "3@12": counter, "@", peer.
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }

  // Fails (handing the id back) when the counter is 2^31 - 1.
  std::expected<CompactId, ID> try_compact() const;
  // The same, treating the reserved counter as a broken invariant.
  CompactId compact() const;
  // The fault of compact(), kept out of line so that compact() inlines.
  [[noreturn]] void throw_not_compact() const;

  friend auto operator<=>(const ID&, const ID&) = default;
};

struct IdLp {
  PeerID peer = 0;
  Lamport lamport = 0;

  // "L7@12".
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }
  // Throws InternalFault for a Lamport time of 2^32 - 1.
  CompactIdLp compact() const;

  friend auto operator<=>(const IdLp&, const IdLp&) = default;
};

struct IdFull {
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;

  ID id() const { return {peer, counter}; }
  IdLp idlp() const { return {peer, lamport}; }
  std::string debug_string() const;

  friend auto operator<=>(const IdFull&, const IdFull&) = default;
};

// An ID whose counter is held as counter ^ 0x7FFFFFFF, so the held value is
// never zero; a counter of 2^31 - 1 cannot be held.
struct CompactId {
  PeerID peer = 0;
  std::uint32_t held_counter = 0x7FFF'FFFF;

  Counter counter() const { return static_cast<Counter>(held_counter ^ 0x7FFF'FFFFu); }
  ID to_id() const { return {peer, counter()}; }
  // The id `n` places later in the peer's run (32-bit wrap-around).
  // Throws InternalFault when the result cannot be held.
  CompactId inc(std::int32_t n) const;
  std::string debug_string() const;

  friend bool operator==(const CompactId&, const CompactId&) = default;
};

inline CompactId ID::compact() const {
  if (counter == INT32_MAX) [[unlikely]] throw_not_compact();
  return CompactId{peer, static_cast<std::uint32_t>(counter) ^ 0x7FFF'FFFFu};
}

// An IdLp whose Lamport time is held as its complement (never zero).
struct CompactIdLp {
  PeerID peer = 0;
  std::uint32_t held_lamport = 0xFFFF'FFFF;

  Lamport lamport() const { return ~held_lamport; }
  IdLp to_idlp() const { return {peer, lamport()}; }
  std::string debug_string() const;

  friend bool operator==(const CompactIdLp&, const CompactIdLp&) = default;
};

// Half-open counter range; runs backwards when start > end.
struct CounterSpan {
  Counter start = 0;
  Counter end = 0;

  std::uint32_t content_len() const;
  bool is_forward() const { return start <= end; }
  // Sub-run [from, to) counted from the start in the span's own direction.
  // REQUIRES: from <= to and to - from <= content_len() (else InternalFault).
  CounterSpan slice(std::size_t from, std::size_t to) const;
  // "3~7".
  std::string debug_string() const;

  friend bool operator==(const CounterSpan&, const CounterSpan&) = default;
};

struct IdSpan {
  PeerID peer = 0;
  CounterSpan counter;

  std::string debug_string() const;
  friend bool operator==(const IdSpan&, const IdSpan&) = default;
};

struct TreeID {
  PeerID peer = 0;
  Counter counter = 0;

  ID id() const { return {peer, counter}; }
  // "3@7": counter, "@", peer (the form node values use).
  std::string to_string() const { return id().to_string(); }
  // "TreeID { peer: 7, counter: 3 }" (the form errors use).
  std::string debug_string() const;
  friend auto operator<=>(const TreeID&, const TreeID&) = default;
};

}  // namespace velkor::docengine

template <>
struct std::hash<velkor::docengine::ID> {
  std::size_t operator()(const velkor::docengine::ID& id) const noexcept;
};
// Inline: the element and position maps of the list states hash on every step.
template <>
struct std::hash<velkor::docengine::IdLp> {
  std::size_t operator()(const velkor::docengine::IdLp& id) const noexcept {
    return velkor::docengine::FxHasher().add(id.peer).add(id.lamport).finish();
  }
};
template <>
struct std::hash<velkor::docengine::TreeID> {
  std::size_t operator()(const velkor::docengine::TreeID& id) const noexcept;
};
