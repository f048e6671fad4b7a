// Credentials, capabilities, extensions and the LeafNode of RFC 9420
// (sections 5.3, 7.2), with the to-be-signed form of a leaf node.
// Plain value types.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

struct Certificate {
  Bytes cert_data;
  VELKOR_TLS_STRUCT(Certificate, cert_data)
};

struct BasicCredential {
  Bytes identity;
  VELKOR_TLS_STRUCT(BasicCredential, identity)
};

struct X509Credential {
  std::vector<Certificate> certificates;
  VELKOR_TLS_STRUCT(X509Credential, certificates)
};

using Credential = Select<TagList<CredentialType::Basic, CredentialType::X509>, BasicCredential, X509Credential>;
VELKOR_TLS_CODEC(Credential);

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  VELKOR_TLS_STRUCT(Capabilities, versions, cipher_suites, extensions, proposals, credentials)
};
VELKOR_TLS_CODEC(Capabilities);

// Seconds since the Unix epoch.
struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  VELKOR_TLS_STRUCT(Lifetime, not_before, not_after)
};

struct Extension {
  ExtensionType extension_type{};
  Bytes extension_data;
  VELKOR_TLS_STRUCT(Extension, extension_type, extension_data)
};

// The leaf_node_source select: a key-package leaf carries its lifetime, an
// update leaf nothing, a commit leaf its parent hash.
struct LeafSourceUpdate {
  VELKOR_TLS_STRUCT(LeafSourceUpdate)
};

struct LeafSourceCommit {
  Bytes parent_hash;
  VELKOR_TLS_STRUCT(LeafSourceCommit, parent_hash)
};

using LeafSource = Select<TagList<LeafNodeSource::KeyPackage, LeafNodeSource::Update, LeafNodeSource::Commit>, Lifetime,
                          LeafSourceUpdate, LeafSourceCommit>;
VELKOR_TLS_CODEC(LeafSource);

struct LeafNode {
  Bytes encryption_key;  // HPKEPublicKey
  Bytes signature_key;   // SignaturePublicKey
  Credential credential;
  Capabilities capabilities;
  LeafSource source;
  std::vector<Extension> extensions;
  Bytes signature;  // SignWithLabel(., "LeafNodeTBS", LeafNodeTBS)
  VELKOR_TLS_STRUCT(LeafNode, encryption_key, signature_key, credential, capabilities, source, extensions, signature)
};
VELKOR_TLS_CODEC(LeafNode);

// LeafNodeTBS: every field above the signature, followed, for update and
// commit leaves, by the group id and the leaf index.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index);

// `encoded` without its trailing `signature<V>` field: the to-be-signed
// form of a struct whose last field is its signature.
Bytes without_trailing_signature(Bytes encoded, const Bytes& signature);

}  // namespace velkor::platform::mls
