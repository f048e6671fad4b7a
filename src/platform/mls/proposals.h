// Pre-shared key ids, the proposal types and the Commit of RFC 9420
// (sections 8.4, 12.1, 12.4). Plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/mls/key_package.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tls_codec.h"
#include "platform/mls/tree_nodes.h"

namespace velkor::platform::mls {

struct ExternalPskId {
  Bytes psk_id;
  VELKOR_TLS_STRUCT(ExternalPskId, psk_id)
};

struct ResumptionPskId {
  // Value-initialised to 0, which matches no enumerator, so `check_psk` refuses an id whose usage
  // was never set.
  ResumptionPskUsage usage{};
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;
  VELKOR_TLS_STRUCT(ResumptionPskId, usage, psk_group_id, psk_epoch)
};

struct PreSharedKeyId {
  // Tags and alternatives pair by position, so both lists must keep the same order.
  Select<TagList<PskType::External, PskType::Resumption>, ExternalPskId, ResumptionPskId> psk;
  // Any length can be stored here; `apply_proposals` insists on 32 bytes.
  Bytes psk_nonce;
  VELKOR_TLS_STRUCT(PreSharedKeyId, psk, psk_nonce)
};
// The definition is compiled once in protocol_codecs.cpp, so a codec declared here needs its
// VELKOR_TLS_CODEC_DEFINE there.
VELKOR_TLS_CODEC(PreSharedKeyId);

struct Add {
  KeyPackage key_package;
  VELKOR_TLS_STRUCT(Add, key_package)
};

struct Update {
  LeafNode leaf_node;
  VELKOR_TLS_STRUCT(Update, leaf_node)
};

struct Remove {
  // May point outside the tree or at a blank leaf; `apply_proposals` refuses both.
  std::uint32_t removed = 0;  // leaf index
  VELKOR_TLS_STRUCT(Remove, removed)
};

struct PreSharedKey {
  PreSharedKeyId psk;
  VELKOR_TLS_STRUCT(PreSharedKey, psk)
};

// Can be represented, but `apply_proposals` answers it with Unsupported.
struct ReInit {
  Bytes group_id;
  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = kCipherSuite;
  std::vector<Extension> extensions;
  VELKOR_TLS_STRUCT(ReInit, group_id, version, cipher_suite, extensions)
};

struct ExternalInit {
  Bytes kem_output;
  VELKOR_TLS_STRUCT(ExternalInit, kem_output)
};

struct GroupContextExtensions {
  // The complete new list, not a difference from the current one.
  std::vector<Extension> extensions;
  VELKOR_TLS_STRUCT(GroupContextExtensions, extensions)
};

using Proposal = Select<TagList<ProposalType::Add, ProposalType::Update, ProposalType::Remove, ProposalType::Psk,
                                ProposalType::ReInit, ProposalType::ExternalInit, ProposalType::GroupContextExtensions>,
                        Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>;
VELKOR_TLS_CODEC(Proposal);

// A proposal by value, or by reference (the ProposalRef hash).
using ProposalOrRef = Select<TagList<ProposalOrRefType::Proposal, ProposalOrRefType::Reference>, Proposal, Bytes>;
VELKOR_TLS_CODEC(ProposalOrRef);

struct Commit {
  // Order matters among Adds and among PSKs, whose results are reported in list order.
  std::vector<ProposalOrRef> proposals;
  // May be absent only when the proposals do not require a path: a commit with a single Add can
  // omit it, one with a Remove cannot.
  std::optional<UpdatePath> path;
  VELKOR_TLS_STRUCT(Commit, proposals, path)
};
VELKOR_TLS_CODEC(Commit);

}  // namespace velkor::platform::mls
