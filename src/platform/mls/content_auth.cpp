/*
 * Signs framed content and checks such signatures. Both directions encode FramedContentTBS
 * straight into the labelled signing writer, starting from a size estimate, so large application
 * data needs no separate encoded copy. For member and new-member-commit senders the group context
 * is part of those bytes, so the verifier must pass a context equal to the signer's.
 */
#include <string>

#include "platform/mls/labelled_crypto.h"
#include "platform/mls/message_protection.h"

namespace velkor::platform::mls {

namespace {

// What the to-be-signed encoding needs beyond the group context's fixed
// part; the context's extensions may ask for more, which is only a regrow.
std::size_t tbs_size_hint(const FramedContent& content) {
  const ApplicationData* application = content.content.get_if<ApplicationData>();
  // A 16-byte group id, 32 bytes of authenticated data and 1000 bytes of application data give
  // 1560. Proposals and commits add nothing for their body.
  return content.group_id.size() + content.authenticated_data.size() +
         (application != nullptr ? application->application_data.size() : 0) + 512;
}

}  // namespace

std::expected<AuthenticatedContent, MlsLibError> sign_content(WireFormat wire_format, FramedContent content,
                                                              ByteView signature_private_key,
                                                              const GroupContext& context) {
  // Outside data must fit a vector length before anything is encoded.
  const ApplicationData* application = content.content.get_if<ApplicationData>();
  if (content.authenticated_data.size() > kMaxVectorLength ||
      (application != nullptr && application->application_data.size() > kMaxVectorLength)) {
    return std::unexpected(invalid_input("message content longer than 2^30 - 1 bytes"));
  }
  SignContentWriter tbs("FramedContentTBS", tbs_size_hint(content));
  if (auto written = write_framed_content_tbs(tbs.content(), wire_format, content, &context); !written) {
    return std::unexpected(written.error());
  }
  auto signature = tbs.sign(signature_private_key);
  if (!signature) return std::unexpected(signature.error());
  // The content is moved only now, after the encoding has read it. The confirmation tag stays
  // empty; for a commit it must be filled in before write_auth encodes it.
  return AuthenticatedContent{wire_format, std::move(content), FramedContentAuthData{std::move(*signature), {}}};
}

std::expected<void, MlsLibError> verify_content(const AuthenticatedContent& content, ByteView signature_public_key,
                                                const GroupContext& context) {
  SignContentWriter tbs("FramedContentTBS", tbs_size_hint(content.content));
  if (auto written = write_framed_content_tbs(tbs.content(), content.wire_format, content.content, &context);
      !written) {
    return std::unexpected(written.error());
  }
  return tbs.verify(signature_public_key, content.auth.signature);
}

}  // namespace velkor::platform::mls
