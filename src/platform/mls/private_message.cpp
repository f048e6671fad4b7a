/*
 * Seals framed content into a PrivateMessage and opens it again, using two AEAD layers. Sealing
 * encrypts the content first, because the sender-data keys are derived from the finished content
 * ciphertext. Opening starts with the sender data, which names the leaf, generation and reuse
 * guard needed to find the content key. The secret tree is the shared state: sealing takes its
 * next key, while opening looks a key up and consumes it only once the content authenticates.
 */
#include "platform/crypto/aead.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/message_protection.h"

namespace velkor::platform::mls {

namespace {

// The ratchet nonce with the reuse guard XORed into its first four bytes.
SecretBytes guarded_nonce(const SecretBytes& nonce, const std::array<std::uint8_t, 4>& reuse_guard) {
  // The guard is applied to a clone, so the nonce held with the ratchet key stays unchanged.
  // Sealing and opening both start from the ratchet nonce and make this same call; a first byte
  // 0x5A with guard byte 0x0F becomes 0x55 on both sides.
  SecretBytes out = nonce.clone();
  for (std::size_t i = 0; i < reuse_guard.size(); ++i) out.data()[i] ^= reuse_guard[i];
  return out;
}

MlsLibError decryption_failed(const char* what) {
  return MlsLibError{MlsLibError::Kind::DecryptionFailed, std::string(what) + " does not authenticate"};
}

MlsLibError foreign_sender_data() {
  return MlsLibError{MlsLibError::Kind::ForeignSenderData, "sender data does not authenticate"};
}

}  // namespace

std::expected<PrivateMessage, MlsLibError> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                                           ByteView sender_data_secret, std::size_t padding,
                                                           crypto::RandomSource& random) {
  if (content.wire_format != WireFormat::PrivateMessage) {
    return std::unexpected(invalid_input("content signed for another wire format than PrivateMessage"));
  }
  const SenderMember* sender = content.content.sender.get_if<SenderMember>();
  if (sender == nullptr) return std::unexpected(invalid_input("only members send PrivateMessages"));
  ContentType content_type = content.content.content_type();

  // The ciphertext (content, padding and tag) must fit a vector length;
  // checked before the padding is allocated.
  Bytes plaintext = encode_private_message_content(content.content.content, content.auth);
  // Leaves room for the tag that sealing appends: 2^30 - 1 less 16 bytes allows 1073741807 bytes
  // of content and padding together.
  constexpr std::size_t kMaxPlaintext = kMaxVectorLength - crypto::kAeadTagSize;
  // The size is tested first so that the subtraction cannot wrap, and `padding` is compared with
  // the remainder because adding it to the size could overflow.
  if (plaintext.size() > kMaxPlaintext || padding > kMaxPlaintext - plaintext.size()) {
    return std::unexpected(invalid_input("private message longer than 2^30 - 1 bytes"));
  }
  plaintext.resize(plaintext.size() + padding, 0);

  // Taken after the input checks, so refused content uses up no generation. A failure further down
  // does not give the key back.
  auto key = tree.next_key(LeafIndex{sender->leaf_index}, ratchet_type_for(content_type));
  if (!key) return std::unexpected(key.error());
  SenderData sender_data{sender->leaf_index, key->generation, {}};
  // A fresh guard for each message makes a nonce repeat unlikely even if the sender's state went
  // back and a generation is used twice. It travels inside the sender data, from which the
  // receiver rebuilds the nonce.
  random.fill(sender_data.reuse_guard);

  PrivateMessage message{
      content.content.group_id, content.content.epoch, content_type, content.content.authenticated_data, {}, {}};
  // These fields travel unencrypted; as associated data they are bound to the ciphertext, so
  // changing one in transit makes opening fail.
  PrivateContentAad content_aad{message.group_id, message.epoch, content_type, message.authenticated_data};
  auto ciphertext = crypto::aes128gcm_seal(key->key.view(), guarded_nonce(key->nonce, sender_data.reuse_guard).view(),
                                           encode(content_aad), plaintext);
  // Wiped before the result is tested, so the plaintext is cleared on failure too.
  crypto::wipe(plaintext);
  if (!ciphertext) return std::unexpected(MlsLibError{MlsLibError::Kind::Crypto, ciphertext.error().display()});
  message.ciphertext = std::move(*ciphertext);

  // Must follow the assignment of `message.ciphertext`, since the receiver derives the same keys
  // from the ciphertext it gets.
  SenderDataKeys keys = sender_data_keys(sender_data_secret, message.ciphertext);
  SenderDataAad sender_aad{message.group_id, message.epoch, content_type};
  auto encrypted_sender_data =
      crypto::aes128gcm_seal(keys.key.view(), keys.nonce.view(), encode(sender_aad), encode(sender_data));
  if (!encrypted_sender_data) {
    return std::unexpected(MlsLibError{MlsLibError::Kind::Crypto, encrypted_sender_data.error().display()});
  }
  message.encrypted_sender_data = std::move(*encrypted_sender_data);
  return message;
}

std::expected<SenderData, MlsLibError> open_sender_data(const PrivateMessage& message, ByteView sender_data_secret) {
  // Needs no secret tree, so a caller can learn the sender and generation without touching a
  // ratchet. Bytes that authenticate but do not decode give the decoder's error, not
  // ForeignSenderData.
  SenderDataKeys keys = sender_data_keys(sender_data_secret, message.ciphertext);
  SenderDataAad sender_aad{message.group_id, message.epoch, message.content_type};
  auto sender_data_bytes =
      crypto::aes128gcm_open(keys.key.view(), keys.nonce.view(), encode(sender_aad), message.encrypted_sender_data);
  if (!sender_data_bytes) return std::unexpected(foreign_sender_data());
  return decode<SenderData>(*sender_data_bytes);
}

std::expected<AuthenticatedContent, MlsLibError> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                                                   ByteView sender_data_secret) {
  ContentType content_type = message.content_type;
  // The enum can hold a received number that has no enumerator, so it is checked before it selects
  // a ratchet or a decoder.
  if (content_type != ContentType::Application && content_type != ContentType::Proposal &&
      content_type != ContentType::Commit) {
    return std::unexpected(malformed("unknown content type " + std::to_string(static_cast<unsigned>(content_type))));
  }

  auto sender_data = open_sender_data(message, sender_data_secret);
  if (!sender_data) return std::unexpected(sender_data.error());

  LeafIndex sender{sender_data->leaf_index};
  RatchetType type = ratchet_type_for(content_type);
  auto key = tree.key_for(sender, type, sender_data->generation, sender_data->reuse_guard);
  if (!key) return std::unexpected(key.error());

  PrivateContentAad content_aad{message.group_id, message.epoch, content_type, message.authenticated_data};
  auto plaintext = crypto::aes128gcm_open(key->key.view(), guarded_nonce(key->nonce, sender_data->reuse_guard).view(),
                                          encode(content_aad), message.ciphertext);
  if (!plaintext) return std::unexpected(decryption_failed("private message content"));
  // Spending the key at lookup would let a corrupted copy burn the generation and leave the
  // genuine message unreadable. Content that authenticates but then fails to decode has still used
  // its key.
  tree.consume_key(sender, type, sender_data->generation, sender_data->reuse_guard);

  auto decoded = decode_private_message_content(*plaintext, content_type);
  crypto::wipe(*plaintext);
  if (!decoded) return std::unexpected(decoded.error());
  return AuthenticatedContent{WireFormat::PrivateMessage,
                              FramedContent{message.group_id, message.epoch, SenderMember{sender_data->leaf_index},
                                            message.authenticated_data, std::move(decoded->content)},
                              std::move(decoded->auth)};
}

}  // namespace velkor::platform::mls
