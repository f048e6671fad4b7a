// The KeyPackage of RFC 9420 (section 10), its to-be-signed form and its
// hash reference. Plain value types.
#pragma once

#include <vector>

#include "platform/base/bytes.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

struct KeyPackage {
  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = kCipherSuite;
  Bytes init_key;  // HPKEPublicKey
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;  // SignWithLabel(., "KeyPackageTBS", KeyPackageTBS)
  VELKOR_TLS_STRUCT(KeyPackage, version, cipher_suite, init_key, leaf_node, extensions, signature)
};
VELKOR_TLS_CODEC(KeyPackage);

// KeyPackageTBS: every field but the signature.
Bytes key_package_tbs(const KeyPackage& key_package);

// MakeKeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", KeyPackage).
Bytes make_key_package_ref(const KeyPackage& key_package);

}  // namespace velkor::platform::mls
