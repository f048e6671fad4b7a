/*
 * Wraps signed content as a PublicMessage and unwraps it again, without encryption. For member
 * senders a membership tag is computed on the way out and checked on the way in. Both directions
 * build the tag's input through one helper, so they authenticate the same bytes: the signed
 * content with its group context, plus the signature data.
 */
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/message_protection.h"

namespace velkor::platform::mls {

namespace {

// AuthenticatedContentTBM, the input of the membership tag.
std::expected<Bytes, MlsLibError> membership_tag_input(const FramedContent& content, const FramedContentAuthData& auth,
                                                       const GroupContext& context) {
  auto tbs = framed_content_tbs(WireFormat::PublicMessage, content, &context);
  if (!tbs) return std::unexpected(tbs.error());
  return authenticated_content_tbm(*tbs, auth, content.content_type());
}

}  // namespace

std::expected<PublicMessage, MlsLibError> protect_public(const AuthenticatedContent& content, ByteView membership_key,
                                                         const GroupContext& context) {
  if (content.wire_format != WireFormat::PublicMessage) {
    return std::unexpected(invalid_input("content signed for another wire format than PublicMessage"));
  }
  if (content.content.content_type() == ContentType::Application) {
    return std::unexpected(invalid_input("application messages must be sent as PrivateMessage"));
  }
  // `auth` is copied and also enters the tag, so a commit's confirmation tag must be filled in
  // before this call.
  PublicMessage message{content.content, content.auth, {}};
  // Other sender kinds are outside the group and do not hold the membership key, so their tag
  // stays empty.
  if (content.content.sender.tag() == SenderType::Member) {
    auto input = membership_tag_input(content.content, content.auth, context);
    if (!input) return std::unexpected(input.error());
    message.membership_tag = mac(membership_key, *input);
  }
  return message;
}

std::expected<AuthenticatedContent, MlsLibError> unprotect_public(const PublicMessage& message, ByteView membership_key,
                                                                  const GroupContext& context) {
  if (message.content.content_type() == ContentType::Application) {
    return std::unexpected(invalid_input("application content in a PublicMessage"));
  }
  // For other senders the tag is not looked at, leaving the signature check to the caller.
  if (message.content.sender.tag() == SenderType::Member) {
    auto input = membership_tag_input(message.content, message.auth, context);
    if (!input) return std::unexpected(input.error());
    if (!verify_mac(membership_key, *input, message.membership_tag)) {
      return std::unexpected(MlsLibError{MlsLibError::Kind::InvalidMac, "membership tag does not verify"});
    }
  }
  // The wire format is set here because the signature covers it and `verify_content` needs it to
  // rebuild the signed bytes.
  return AuthenticatedContent{WireFormat::PublicMessage, message.content, message.auth};
}

}  // namespace velkor::platform::mls
