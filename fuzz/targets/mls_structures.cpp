// Every MLS structure a peer can send, decoded from the TLS presentation
// form. The first byte picks the structure; a structure that decodes must
// encode to exactly the bytes it came from (lengths are minimal varints and
// every field has one form, so the encoding is canonical).
#include <algorithm>
#include <iterator>

#include "fuzz_support.h"
#include "platform/mls/extensions.h"
#include "platform/mls/framing.h"
#include "platform/mls/group_info.h"
#include "platform/mls/key_package.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/proposals.h"
#include "platform/mls/tls_codec.h"
#include "platform/mls/tree_nodes.h"

using namespace velkor;
using namespace velkor::platform::mls;

namespace {

template <typename T>
void canonical(ByteView bytes) {
  const auto value = decode<T>(bytes);
  if (!value) return;
  const Bytes again = encode(*value);
  fuzz::require(std::ranges::equal(again, bytes), "a decoded structure re-encodes to its bytes");
}

using Decoder = void (*)(ByteView);
constexpr Decoder kDecoders[] = {
    canonical<MlsMessage>,       canonical<PublicMessage>,  canonical<PrivateMessage>,
    canonical<KeyPackage>,       canonical<LeafNode>,       canonical<GroupInfo>,
    canonical<GroupContext>,     canonical<Welcome>,        canonical<GroupSecrets>,
    canonical<Commit>,           canonical<Proposal>,       canonical<UpdatePath>,
    canonical<ParentNode>,       canonical<Credential>,     canonical<Capabilities>,
    canonical<Extension>,        canonical<FramedContent>,  canonical<AuthenticatedContent>,
    canonical<SenderData>,       canonical<PreSharedKeyId>, canonical<RatchetTreeExtension>,
    canonical<ExternalSendersExtension>, canonical<RequiredCapabilitiesExtension>,
    canonical<Add>,              canonical<Update>,         canonical<Remove>,
    canonical<PreSharedKey>,     canonical<ReInit>,         canonical<ExternalInit>,
    canonical<GroupContextExtensions>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kDecoders[data[0] % std::size(kDecoders)](fuzz::input_bytes(data + 1, size - 1));
  return 0;
}
