// Ratchet-tree node structures of RFC 9420 (sections 7.1, 7.6, 7.8, 7.9,
// 12.4.3.3): parent nodes, the Node union, update paths and the inputs of
// tree and parent hashes. Plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

struct ParentNode {
  Bytes encryption_key;  // HPKEPublicKey
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  VELKOR_TLS_STRUCT(ParentNode, encryption_key, parent_hash, unmerged_leaves)
};
VELKOR_TLS_CODEC(ParentNode);

using Node = Select<TagList<NodeType::Leaf, NodeType::Parent>, LeafNode, ParentNode>;
VELKOR_TLS_CODEC(Node);

// optional<Node> ratchet_tree<V>: one entry per node in array order, blank
// nodes absent.
using RatchetTreeNodes = std::vector<std::optional<Node>>;
VELKOR_TLS_CODEC(RatchetTreeNodes);

struct UpdatePathNode {
  Bytes encryption_key;  // HPKEPublicKey
  std::vector<HpkeCiphertext> encrypted_path_secret;
  VELKOR_TLS_STRUCT(UpdatePathNode, encryption_key, encrypted_path_secret)
};
VELKOR_TLS_CODEC(UpdatePathNode);

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  VELKOR_TLS_STRUCT(UpdatePath, leaf_node, nodes)
};
VELKOR_TLS_CODEC(UpdatePath);

struct LeafNodeHashInput {
  std::uint32_t leaf_index = 0;
  std::optional<LeafNode> leaf_node;
  VELKOR_TLS_STRUCT(LeafNodeHashInput, leaf_index, leaf_node)
};
VELKOR_TLS_CODEC(LeafNodeHashInput);

struct ParentNodeHashInput {
  std::optional<ParentNode> parent_node;
  Bytes left_hash;
  Bytes right_hash;
  VELKOR_TLS_STRUCT(ParentNodeHashInput, parent_node, left_hash, right_hash)
};
VELKOR_TLS_CODEC(ParentNodeHashInput);

using TreeHashInput = Select<TagList<NodeType::Leaf, NodeType::Parent>, LeafNodeHashInput, ParentNodeHashInput>;
VELKOR_TLS_CODEC(TreeHashInput);

struct ParentHashInput {
  Bytes encryption_key;
  Bytes parent_hash;
  Bytes original_sibling_tree_hash;
  VELKOR_TLS_STRUCT(ParentHashInput, encryption_key, parent_hash, original_sibling_tree_hash)
};

}  // namespace velkor::platform::mls
