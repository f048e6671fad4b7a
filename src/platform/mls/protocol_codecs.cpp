// The one compiled copy of the codecs that the protocol headers declare with
// VELKOR_TLS_CODEC; see tls_codec.h.
#include "platform/mls/extensions.h"
#include "platform/mls/framing.h"
#include "platform/mls/group_info.h"
#include "platform/mls/key_package.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/proposals.h"
#include "platform/mls/tls_codec.h"
#include "platform/mls/tree_nodes.h"

namespace velkor::platform::mls {

VELKOR_TLS_CODEC_DEFINE(Credential)
VELKOR_TLS_CODEC_DEFINE(Capabilities)
VELKOR_TLS_CODEC_DEFINE(LeafSource)
VELKOR_TLS_CODEC_DEFINE(LeafNode)
VELKOR_TLS_CODEC_DEFINE(KeyPackage)

VELKOR_TLS_CODEC_DEFINE(ParentNode)
VELKOR_TLS_CODEC_DEFINE(Node)
VELKOR_TLS_CODEC_DEFINE(UpdatePathNode)
VELKOR_TLS_CODEC_DEFINE(UpdatePath)
VELKOR_TLS_CODEC_DEFINE(LeafNodeHashInput)
VELKOR_TLS_CODEC_DEFINE(ParentNodeHashInput)
VELKOR_TLS_CODEC_DEFINE(TreeHashInput)

// A vector, which the struct and union codec does not cover: the vector
// template is named explicitly so that this does not call itself.
void tls_write(TlsWriter& w, const RatchetTreeNodes& v) { tls_write<std::optional<Node>>(w, v); }
void tls_read(TlsReader& r, RatchetTreeNodes& v) { tls_read<std::optional<Node>>(r, v); }

VELKOR_TLS_CODEC_DEFINE(PreSharedKeyId)
VELKOR_TLS_CODEC_DEFINE(Proposal)
VELKOR_TLS_CODEC_DEFINE(ProposalOrRef)
VELKOR_TLS_CODEC_DEFINE(Commit)

VELKOR_TLS_CODEC_DEFINE(GroupContext)
VELKOR_TLS_CODEC_DEFINE(GroupInfo)
VELKOR_TLS_CODEC_DEFINE(GroupSecrets)
VELKOR_TLS_CODEC_DEFINE(Welcome)

VELKOR_TLS_CODEC_DEFINE(Sender)
VELKOR_TLS_CODEC_DEFINE(FramedContentBody)
VELKOR_TLS_CODEC_DEFINE(FramedContent)
VELKOR_TLS_CODEC_DEFINE(MlsMessageBody)
VELKOR_TLS_CODEC_DEFINE(MlsMessage)

VELKOR_TLS_CODEC_DEFINE(RatchetTreeExtension)
VELKOR_TLS_CODEC_DEFINE(RequiredCapabilitiesExtension)
VELKOR_TLS_CODEC_DEFINE(ExternalSendersExtension)

}  // namespace velkor::platform::mls
