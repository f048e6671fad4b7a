/*
 * Hands out one-time message keys per sender and generation while keeping as few secrets as it
 * can. The tree starts with a single root secret, and the first use of a leaf splits secrets down
 * its path and replaces the leaf's secret with two ratchets. Each ratchet only moves forward:
 * sending takes the current generation, while receiving may skip ahead and keep the skipped keys
 * that are still in the window. A receiver calls key_for() first and consume_key() once the
 * message has opened. state() and from_state() carry all of this through storage, the latter
 * checking what the rest of the code relies on.
 */
#include "platform/mls/secret_tree.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/base/internal_fault.h"
#include "platform/mls/labelled_crypto.h"

namespace velkor::platform::mls {

namespace {

// 2^32, one past the last 32-bit generation. The counter is 64 bits wide so that it can hold this
// value as the exhausted state instead of wrapping to 0 and using generations again.
constexpr std::uint64_t kGenerationLimit = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

MlsLibError generation_error(MlsLibError::Kind kind, std::uint32_t generation, const std::string& why) {
  return MlsLibError{kind, "ratchet generation " + std::to_string(generation) + " " + why};
}

}  // namespace

RatchetType ratchet_type_for(ContentType content_type) {
  return content_type == ContentType::Application ? RatchetType::Application : RatchetType::Handshake;
}

SenderRatchet::SenderRatchet(SecretBytes secret, SenderRatchetConfiguration config)
    : secret_(std::move(secret)), config_(config) {}

// Reads the current secret without changing it, so it must run before advance(), which replaces
// that secret.
SenderRatchet::KeyNonce SenderRatchet::derive_key_nonce() const {
  auto generation = static_cast<std::uint32_t>(next_generation_);
  return KeyNonce{derive_tree_secret(secret_.view(), "key", generation, kAeadKeySize),
                  derive_tree_secret(secret_.view(), "nonce", generation, kAeadNonceSize)};
}

// The old secret is overwritten by one derived from it, so keys of earlier generations can't be
// derived again; those still wanted must be in retained_ by now.
void SenderRatchet::advance() {
  secret_ = derive_tree_secret(secret_.view(), "secret", static_cast<std::uint32_t>(next_generation_), kHashSize);
  ++next_generation_;
}

// Needs at least one advance() before it, or newest would wrap below zero. Both maps are ordered
// by generation, so each loop can stop at the first entry inside the window.
void SenderRatchet::drop_outside_window() {
  std::uint64_t newest = next_generation_ - 1;
  const auto outside = [&](std::uint32_t generation) {
    // The sum is taken in 64 bits so that it can't wrap for generations near 2^32. With newest 8
    // and a tolerance of 5, generation 2 is dropped and 3 is kept.
    return generation + std::uint64_t{config_.out_of_order_tolerance} < newest;
  };
  while (!retained_.empty() && outside(retained_.begin()->first)) retained_.erase(retained_.begin());
  while (!opened_.empty() && outside(opened_.begin()->first)) opened_.erase(opened_.begin());
}

SenderRatchet::SenderRatchet(State state, SenderRatchetConfiguration config)
    : secret_(std::move(state.secret)), next_generation_(state.next_generation), config_(config) {
  for (State::Retained& r : state.retained) {
    retained_.insert_or_assign(r.generation, KeyNonce{std::move(r.key), std::move(r.nonce)});
  }
  for (const State::Opened& o : state.opened) opened_.insert_or_assign(o.generation, o.guard);
}

// Clones each secret, so the ratchet stays usable after its state is taken.
SenderRatchet::State SenderRatchet::state() const {
  State out{secret_.clone(), next_generation_, {}, {}};
  for (const auto& [generation, kn] : retained_) {
    out.retained.push_back(State::Retained{generation, kn.key.clone(), kn.nonce.clone()});
  }
  for (const auto& [generation, guard] : opened_) out.opened.push_back(State::Opened{generation, guard});
  return out;
}

// The key is returned but not put into retained_, so a later get() for the same generation on this
// ratchet reports it as used.
std::expected<RatchetKey, MlsLibError> SenderRatchet::next() {
  if (next_generation_ >= kGenerationLimit) {
    return std::unexpected(MlsLibError{MlsLibError::Kind::Exhausted, "sender ratchet exhausted"});
  }
  auto generation = static_cast<std::uint32_t>(next_generation_);
  KeyNonce derived = derive_key_nonce();
  advance();
  drop_outside_window();
  return RatchetKey{generation, std::move(derived.key), std::move(derived.nonce)};
}

std::expected<RatchetKey, MlsLibError> SenderRatchet::get(std::uint32_t generation,
                                                          std::optional<ReuseGuard> guard) {
  // The generation is still ahead, so the ratchet has to move. An exhausted ratchet never enters
  // here, as its counter is above any 32-bit generation.
  if (generation >= next_generation_) {
    // Checked before anything is derived, so a message that claims a far generation costs no work
    // and leaves the ratchet unchanged.
    if (generation - next_generation_ > config_.maximum_forward_distance) {
      return std::unexpected(generation_error(
          MlsLibError::Kind::GenerationTooFar, generation,
          "is more than " + std::to_string(config_.maximum_forward_distance) + " generations ahead"));
    }
    // Keys that would fall out of the window at once are never derived.
    while (next_generation_ < generation) {
      // With next generation 0, a request for 8 and a tolerance of 5, generations 0 to 2 are only
      // stepped over, 3 to 7 are retained here, and 8 is added after the loop.
      if (generation - next_generation_ <= config_.out_of_order_tolerance) {
        retained_.insert_or_assign(static_cast<std::uint32_t>(next_generation_), derive_key_nonce());
      }
      advance();
    }
    retained_.insert_or_assign(generation, derive_key_nonce());
    advance();
    drop_outside_window();
  }
  std::uint64_t newest = next_generation_ - 1;
  // The counter is at least 1 by now and generation is not above newest, so neither subtraction
  // can wrap.
  if (newest - generation > config_.out_of_order_tolerance) {
    return std::unexpected(
        generation_error(MlsLibError::Kind::GenerationTooOld, generation, "is outside the out-of-order window"));
  }
  auto it = retained_.find(generation);
  if (it == retained_.end()) {
    const auto opened = opened_.find(generation);
    // Only a known, different guard proves a second message under the same key. Without a guard,
    // or with no record of one, the answer is the plain GenerationUsed.
    if (guard && opened != opened_.end() && opened->second != *guard) {
      return std::unexpected(
          generation_error(MlsLibError::Kind::GenerationReused, generation, "was already used by another message"));
    }
    return std::unexpected(generation_error(MlsLibError::Kind::GenerationUsed, generation, "was already used"));
  }
  // Clones the key and leaves the retained one in place, so get() can be repeated until consume()
  // is called.
  return RatchetKey{generation, it->second.key.clone(), it->second.nonce.clone()};
}

void SenderRatchet::consume(std::uint32_t generation, const ReuseGuard& guard) {
  retained_.erase(generation);
  opened_.insert_or_assign(generation, guard);
}

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, SenderRatchetConfiguration config)
    : leaf_count_(leaf_count), config_(config) {
  fault_unless(leaf_count > 0 && leaf_count <= kMaxLeafCount, "secret tree leaf count out of range");
  // The root secret is enough to derive every leaf, so nothing else is computed until a leaf is
  // first used.
  node_secrets_.emplace(root(leaf_count).value, SecretBytes(encryption_secret));
}

namespace {

// Generations at or above the counter are refused because their keys would still be derivable from
// the secret, and get() would overwrite the stored entry when it got there.
bool ratchet_state_ok(const SenderRatchet::State& state) {
  if (state.secret.size() != kHashSize || state.next_generation > kGenerationLimit) return false;
  return std::all_of(state.retained.begin(), state.retained.end(),
                     [&](const SenderRatchet::State::Retained& r) {
                       return r.generation < state.next_generation && r.key.size() == kAeadKeySize &&
                              r.nonce.size() == kAeadNonceSize;
                     }) &&
         std::all_of(state.opened.begin(), state.opened.end(),
                     [&](const SenderRatchet::State::Opened& o) { return o.generation < state.next_generation; });
}

}  // namespace

std::expected<SecretTree, MlsLibError> SecretTree::from_state(State state) {
  if (state.leaf_count == 0 || state.leaf_count > kMaxLeafCount) {
    return std::unexpected(malformed("secret tree leaf count out of range"));
  }
  SecretTree tree(state.leaf_count, state.config);
  std::uint32_t width = node_width(state.leaf_count);
  for (auto& [node, secret] : state.node_secrets) {
    if (node >= width || secret.size() != kHashSize) return std::unexpected(malformed("secret tree node secret"));
    tree.node_secrets_.emplace(node, std::move(secret));
  }
  for (State::Leaf& leaf : state.leaves) {
    // Creating a leaf's ratchets takes its node secret out of the map, so a state that holds both
    // for one leaf can't have come from this tree.
    if (leaf.leaf >= state.leaf_count || !ratchet_state_ok(leaf.handshake) || !ratchet_state_ok(leaf.application) ||
        tree.node_secrets_.contains(LeafIndex{leaf.leaf}.node().value)) {
      return std::unexpected(malformed("secret tree leaf ratchets"));
    }
    tree.leaves_.insert_or_assign(leaf.leaf, LeafRatchets{SenderRatchet(std::move(leaf.handshake), state.config),
                                                          SenderRatchet(std::move(leaf.application), state.config)});
  }
  // Every leaf must still be reachable: its ratchets exist or a secret on
  // its path is kept.
  for (std::uint32_t l = 0; l < state.leaf_count; ++l) {
    if (tree.leaves_.contains(l)) continue;
    std::vector<NodeIndex> path = direct_path(LeafIndex{l}.node(), state.leaf_count);
    path.insert(path.begin(), LeafIndex{l}.node());
    // ratchet() raises a fault when it finds no secret on a leaf's path, so a state that would
    // lead there is turned down here as malformed. For leaf 0 of 4 the path is nodes 0, 1 and 3.
    if (std::none_of(path.begin(), path.end(), [&](NodeIndex n) { return tree.node_secrets_.contains(n.value); })) {
      return std::unexpected(malformed("secret tree lost the secrets of leaf " + std::to_string(l)));
    }
  }
  return tree;
}

SecretTree::State SecretTree::state() const {
  State out;
  out.leaf_count = leaf_count_;
  out.config = config_;
  for (const auto& [node, secret] : node_secrets_) out.node_secrets.emplace(node, secret.clone());
  for (const auto& [leaf, ratchets] : leaves_) {
    out.leaves.push_back(State::Leaf{leaf, ratchets.handshake.state(), ratchets.application.state()});
  }
  return out;
}

// The pointer stays valid while other leaves are added, since map entries don't move and leaves_
// entries are not erased.
std::expected<SenderRatchet*, MlsLibError> SecretTree::ratchet(LeafIndex sender, RatchetType type) {
  if (sender.value >= leaf_count_) {
    return std::unexpected(invalid_input("leaf " + std::to_string(sender.value) + " is outside a tree of " +
                                         std::to_string(leaf_count_) + " leaves"));
  }
  auto found = leaves_.find(sender.value);
  if (found == leaves_.end()) {
    std::vector<NodeIndex> path = direct_path(sender.node(), leaf_count_);
    path.insert(path.begin(), sender.node());
    // The path runs from the leaf up to the root, so this finds the lowest secret still held.
    auto held = std::find_if(path.begin(), path.end(), [&](NodeIndex n) { return node_secrets_.contains(n.value); });
    fault_unless(held != path.end(), "secret tree lost the secrets of a leaf");
    // Split the secrets down to the leaf; each parent secret is consumed.
    for (auto it = held; it != path.begin(); --it) {
      auto node = node_secrets_.extract(it->value);
      node_secrets_.insert_or_assign(left(*it)->value,
                                     expand_with_label(node.mapped().view(), "tree", as_bytes("left"), kHashSize));
      node_secrets_.insert_or_assign(right(*it)->value,
                                     expand_with_label(node.mapped().view(), "tree", as_bytes("right"), kHashSize));
    }
    // The extracted entry must outlive leaf_secret, which only views its bytes. Once it goes out
    // of scope, the ratchets are all that is left of the leaf's secret.
    auto leaf = node_secrets_.extract(sender.node().value);
    ByteView leaf_secret = leaf.mapped().view();
    LeafRatchets ratchets{SenderRatchet(expand_with_label(leaf_secret, "handshake", {}, kHashSize), config_),
                          SenderRatchet(expand_with_label(leaf_secret, "application", {}, kHashSize), config_)};
    found = leaves_.emplace(sender.value, std::move(ratchets)).first;
  }
  return type == RatchetType::Handshake ? &found->second.handshake : &found->second.application;
}

std::expected<RatchetKey, MlsLibError> SecretTree::next_key(LeafIndex sender, RatchetType type) {
  auto r = ratchet(sender, type);
  if (!r) return std::unexpected(r.error());
  return (*r)->next();
}

std::expected<RatchetKey, MlsLibError> SecretTree::key_for(LeafIndex sender, RatchetType type,
                                                           std::uint32_t generation,
                                                           std::optional<ReuseGuard> guard) {
  auto r = ratchet(sender, type);
  if (!r) return std::unexpected(r.error());
  return (*r)->get(generation, guard);
}

// A sender outside the tree has no key to consume and is ignored.
void SecretTree::consume_key(LeafIndex sender, RatchetType type, std::uint32_t generation,
                             const ReuseGuard& guard) {
  auto r = ratchet(sender, type);
  if (r) (*r)->consume(generation, guard);
}

SenderDataKeys sender_data_keys(ByteView sender_data_secret, ByteView ciphertext) {
  // The size is clamped because first() must not ask for more bytes than the ciphertext has.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  return SenderDataKeys{expand_with_label(sender_data_secret, "key", sample, kAeadKeySize),
                        expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceSize)};
}

}  // namespace velkor::platform::mls
