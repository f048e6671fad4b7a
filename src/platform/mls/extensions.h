// The payloads of the extension types RFC 9420 defines (application_id,
// ratchet_tree, required_capabilities, external_pub, external_senders),
// carried encoded in Extension::extension_data. Plain value types.
#pragma once

#include <vector>

#include "platform/base/bytes.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tls_codec.h"
#include "platform/mls/tree_nodes.h"

namespace velkor::platform::mls {

struct ApplicationIdExtension {
  // kType is not in the field list below, so the type number is not part of the payload; it
  // travels in the Extension around it.
  static constexpr ExtensionType kType = ExtensionType::ApplicationId;
  Bytes application_id;
  VELKOR_TLS_STRUCT(ApplicationIdExtension, application_id)
};

struct RatchetTreeExtension {
  static constexpr ExtensionType kType = ExtensionType::RatchetTree;
  RatchetTreeNodes nodes;
  VELKOR_TLS_STRUCT(RatchetTreeExtension, nodes)
};
VELKOR_TLS_CODEC(RatchetTreeExtension);

// Each list stands on its own, and an empty one demands nothing of its kind. The field order is
// the RFC's wire order, so swapping two lists would change the encoding.
struct RequiredCapabilitiesExtension {
  static constexpr ExtensionType kType = ExtensionType::RequiredCapabilities;
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
  VELKOR_TLS_STRUCT(RequiredCapabilitiesExtension, extension_types, proposal_types, credential_types)
};
VELKOR_TLS_CODEC(RequiredCapabilitiesExtension);

struct ExternalPubExtension {
  static constexpr ExtensionType kType = ExtensionType::ExternalPub;
  Bytes external_pub;  // HPKEPublicKey
  VELKOR_TLS_STRUCT(ExternalPubExtension, external_pub)
};

struct ExternalSender {
  Bytes signature_key;  // SignaturePublicKey
  Credential credential;
  VELKOR_TLS_STRUCT(ExternalSender, signature_key, credential)
};

// The order of the list matters: an external sender names its entry by position, so SenderExternal
// with sender_index 1 means the second entry. Reordering the entries would make such an index
// point at another key.
struct ExternalSendersExtension {
  static constexpr ExtensionType kType = ExtensionType::ExternalSenders;
  std::vector<ExternalSender> senders;
  VELKOR_TLS_STRUCT(ExternalSendersExtension, senders)
};
VELKOR_TLS_CODEC(ExternalSendersExtension);

}  // namespace velkor::platform::mls
