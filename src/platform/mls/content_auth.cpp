#include <string>

#include "platform/mls/labelled_crypto.h"
#include "platform/mls/message_protection.h"

namespace velkor::platform::mls {

std::expected<AuthenticatedContent, MlsLibError> sign_content(WireFormat wire_format, FramedContent content,
                                                              ByteView signature_private_key,
                                                              const GroupContext& context) {
  // Outside data must fit a vector length before anything is encoded.
  const ApplicationData* application = content.content.get_if<ApplicationData>();
  if (content.authenticated_data.size() > kMaxVectorLength ||
      (application != nullptr && application->application_data.size() > kMaxVectorLength)) {
    return std::unexpected(invalid_input("message content longer than 2^30 - 1 bytes"));
  }
  auto tbs = framed_content_tbs(wire_format, content, &context);
  if (!tbs) return std::unexpected(tbs.error());
  auto signature = sign_with_label(signature_private_key, "FramedContentTBS", *tbs);
  if (!signature) return std::unexpected(signature.error());
  return AuthenticatedContent{wire_format, std::move(content), FramedContentAuthData{std::move(*signature), {}}};
}

std::expected<void, MlsLibError> verify_content(const AuthenticatedContent& content, ByteView signature_public_key,
                                                const GroupContext& context) {
  auto tbs = framed_content_tbs(content.wire_format, content.content, &context);
  if (!tbs) return std::unexpected(tbs.error());
  return verify_with_label(signature_public_key, "FramedContentTBS", *tbs, content.auth.signature);
}

}  // namespace velkor::platform::mls
