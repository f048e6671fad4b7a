// GroupContext, GroupInfo and the Welcome message of RFC 9420 (sections
// 8.1, 12.4.3), with the to-be-signed form of a GroupInfo. Plain value
// types; group secrets hold their keys in SecretBytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/proposals.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

struct GroupContext {
  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  VELKOR_TLS_STRUCT(GroupContext, version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash,
                    extensions)
};
VELKOR_TLS_CODEC(GroupContext);

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;  // MAC
  std::uint32_t signer = 0;
  Bytes signature;  // SignWithLabel(., "GroupInfoTBS", GroupInfoTBS)
  VELKOR_TLS_STRUCT(GroupInfo, group_context, extensions, confirmation_tag, signer, signature)
};
VELKOR_TLS_CODEC(GroupInfo);

// GroupInfoTBS: every field but the signature.
Bytes group_info_tbs(const GroupInfo& group_info);

struct PathSecret {
  SecretBytes path_secret;
  VELKOR_TLS_STRUCT(PathSecret, path_secret)
};

struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;
  VELKOR_TLS_STRUCT(GroupSecrets, joiner_secret, path_secret, psks)
};
VELKOR_TLS_CODEC(GroupSecrets);

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  VELKOR_TLS_STRUCT(EncryptedGroupSecrets, new_member, encrypted_group_secrets)
};

struct Welcome {
  CipherSuite cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  VELKOR_TLS_STRUCT(Welcome, cipher_suite, secrets, encrypted_group_info)
};
VELKOR_TLS_CODEC(Welcome);

}  // namespace velkor::platform::mls
