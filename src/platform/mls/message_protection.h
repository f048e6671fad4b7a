// Content authentication and message protection of RFC 9420 sections
// 6.1-6.3: signing and verifying FramedContent, the membership tag of a
// PublicMessage, and the sender-data and content encryption of a
// PrivateMessage with padding and reuse guard. Stateless functions; the
// secret tree passed in is advanced (keys are consumed).
//
// Unprotecting yields an AuthenticatedContent whose signature is not yet
// checked: the signer's key lives in the ratchet tree, so the caller looks
// it up and calls verify_content (and checks a commit's confirmation tag
// against the next epoch's key).
#pragma once

#include <cstddef>
#include <expected>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/mls/framing.h"
#include "platform/mls/group_info.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/secret_tree.h"

namespace velkor::platform::mls {

// Signs `content` for sending as `wire_format`. The confirmation tag of a
// commit is left empty for the caller to fill. `context` is the current
// group context (used for member and new-member-commit senders).
std::expected<AuthenticatedContent, MlsLibError> sign_content(WireFormat wire_format, FramedContent content,
                                                              ByteView signature_private_key,
                                                              const GroupContext& context);
// InvalidSignature when the signature does not verify under the key.
std::expected<void, MlsLibError> verify_content(const AuthenticatedContent& content, ByteView signature_public_key,
                                                const GroupContext& context);

// InvalidInput for application content (which must be encrypted) or a
// content signed for another wire format.
std::expected<PublicMessage, MlsLibError> protect_public(const AuthenticatedContent& content, ByteView membership_key,
                                                         const GroupContext& context);
// Checks the membership tag of member senders (InvalidMac) and refuses
// application content.
std::expected<AuthenticatedContent, MlsLibError> unprotect_public(const PublicMessage& message, ByteView membership_key,
                                                                  const GroupContext& context);

// Encrypts with the sender's next ratchet key and `padding` zero bytes.
// InvalidInput unless the content is signed for PrivateMessage by a
// member, or when it would not fit the 30-bit length limit.
std::expected<PrivateMessage, MlsLibError> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                                           ByteView sender_data_secret, std::size_t padding,
                                                           crypto::RandomSource& random);
// The sender data alone: who sealed the message and with which ratchet
// generation. ForeignSenderData when it does not open under the secret (a
// message of another epoch or of another group of the same id, or not
// sealed by a member), Malformed.
std::expected<SenderData, MlsLibError> open_sender_data(const PrivateMessage& message, ByteView sender_data_secret);
// Decrypts sender data and content; the ratchet key is consumed only when
// the content authenticates. Errors: those of open_sender_data,
// DecryptionFailed (content), Malformed (bad sender data, content or
// padding), InvalidInput (sender outside the tree) and the ratchet errors
// of SecretTree.
std::expected<AuthenticatedContent, MlsLibError> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                                                   ByteView sender_data_secret);

}  // namespace velkor::platform::mls
