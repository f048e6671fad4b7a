// The secret tree of RFC 9420 section 9: per-leaf handshake and application
// hash ratchets derived from the epoch's encryption secret, with the
// deletion schedule of section 9.2 (a node's secret is dropped once its
// children are derived, a ratchet key once it is used). Receivers may open
// messages up to a configurable number of generations out of order and up
// to a configurable distance ahead, and tell a replay from another message
// under a key already used. Not thread-safe; one per group epoch.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tree_math.h"

namespace velkor::platform::mls {

using crypto::SecretBytes;

struct SenderRatchetConfiguration {
  // How many generations below the newest one seen stay decryptable.
  std::uint32_t out_of_order_tolerance = 5;
  // How far beyond the next expected generation a message may jump.
  std::uint32_t maximum_forward_distance = 1000;
  friend bool operator==(const SenderRatchetConfiguration&, const SenderRatchetConfiguration&) = default;
};

enum class RatchetType { Handshake, Application };

// The reuse guard a PrivateMessage's sender data carries, drawn afresh for
// every message: two messages sealed under one ratchet key differ in it,
// while a replay repeats it.
using ReuseGuard = std::array<std::uint8_t, 4>;

// Application content uses the application ratchet, proposals and commits
// the handshake ratchet.
RatchetType ratchet_type_for(ContentType content_type);

struct RatchetKey {
  std::uint32_t generation = 0;
  SecretBytes key;    // AEAD.Nk bytes
  SecretBytes nonce;  // AEAD.Nn bytes
};

// One hash ratchet (section 9.1).
class SenderRatchet {
 public:
  // Everything a ratchet holds, for keeping a group in storage between calls.
  struct State {
    SecretBytes secret;                 // ratchet_secret of generation next_generation
    std::uint64_t next_generation = 0;  // 2^32 once exhausted
    struct Retained {
      std::uint32_t generation = 0;
      SecretBytes key;
      SecretBytes nonce;
    };
    std::vector<Retained> retained;  // ascending generations
    struct Opened {
      std::uint32_t generation = 0;
      ReuseGuard guard{};
    };
    std::vector<Opened> opened;  // ascending generations
  };

  SenderRatchet(SecretBytes secret, SenderRatchetConfiguration config);
  // REQUIRES: a state checked by SecretTree::from_state.
  SenderRatchet(State state, SenderRatchetConfiguration config);
  State state() const;

  // The next generation for sending; it is consumed at once. Exhausted
  // after generation 2^32 - 1.
  std::expected<RatchetKey, MlsLibError> next();
  // The key of `generation` for receiving. It stays available until
  // consume(), so a message that fails to open does not burn its key.
  // GenerationTooOld outside the out-of-order window, GenerationTooFar
  // beyond the forward distance. Once consumed: GenerationReused when
  // `guard` differs from the guard of the message that consumed it (the
  // sender sealed again under a spent key: its state went back),
  // GenerationUsed otherwise (a replay).
  std::expected<RatchetKey, MlsLibError> get(std::uint32_t generation, std::optional<ReuseGuard> guard = std::nullopt);
  // The key is gone; the message's guard is kept while the generation is
  // inside the out-of-order window.
  void consume(std::uint32_t generation, const ReuseGuard& guard);

 private:
  struct KeyNonce {
    SecretBytes key;
    SecretBytes nonce;
  };
  KeyNonce derive_key_nonce() const;
  void advance();
  void drop_outside_window();

  SecretBytes secret_;                          // ratchet_secret of generation next_generation_
  std::uint64_t next_generation_ = 0;           // 2^32 once exhausted
  std::map<std::uint32_t, KeyNonce> retained_;  // derived, not yet used
  std::map<std::uint32_t, ReuseGuard> opened_;  // used, with the guard of the message that used it
  SenderRatchetConfiguration config_;
};

class SecretTree {
 public:
  struct State {
    std::uint32_t leaf_count = 0;
    SenderRatchetConfiguration config;
    std::map<std::uint32_t, SecretBytes> node_secrets;  // by node index; only nodes not yet split
    struct Leaf {
      std::uint32_t leaf = 0;
      SenderRatchet::State handshake;
      SenderRatchet::State application;
    };
    std::vector<Leaf> leaves;  // ascending leaf indices
  };

  // REQUIRES: 0 < leaf_count <= kMaxLeafCount.
  SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, SenderRatchetConfiguration config = {});
  // A tree rebuilt from a stored state; Malformed when the state is not
  // one a tree can be in (indices outside the tree, secrets of the wrong
  // size, generations out of range).
  static std::expected<SecretTree, MlsLibError> from_state(State state);
  State state() const;

  std::uint32_t leaf_count() const { return leaf_count_; }

  // InvalidInput for a leaf outside the tree; otherwise as SenderRatchet.
  std::expected<RatchetKey, MlsLibError> next_key(LeafIndex sender, RatchetType type);
  std::expected<RatchetKey, MlsLibError> key_for(LeafIndex sender, RatchetType type, std::uint32_t generation,
                                                 std::optional<ReuseGuard> guard = std::nullopt);
  void consume_key(LeafIndex sender, RatchetType type, std::uint32_t generation, const ReuseGuard& guard);

 private:
  struct LeafRatchets {
    SenderRatchet handshake;
    SenderRatchet application;
  };
  SecretTree(std::uint32_t leaf_count, SenderRatchetConfiguration config) : leaf_count_(leaf_count), config_(config) {}
  std::expected<SenderRatchet*, MlsLibError> ratchet(LeafIndex sender, RatchetType type);

  std::uint32_t leaf_count_;
  SenderRatchetConfiguration config_;
  std::map<std::uint32_t, SecretBytes> node_secrets_;  // by node index; only nodes not yet split
  std::map<std::uint32_t, LeafRatchets> leaves_;       // by leaf index
};

struct SenderDataKeys {
  SecretBytes key;
  SecretBytes nonce;
};

// sender_data_key / sender_data_nonce from the first KDF.Nh bytes of the
// content ciphertext (all of it when shorter).
SenderDataKeys sender_data_keys(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace velkor::platform::mls
