/*
 * Checks how MLS handshake and application content is signed, protected as public or private
 * messages, and opened again. The fixture loads one vector and builds contents, signatures and
 * secret trees from it; the tests then open the vector's own messages, send new ones through the
 * wire encoding, and damage or misuse them to check the exact error kind. Public messages depend
 * on the membership key and group context, private ones on the sender data secret and a secret
 * tree. Trees are stateful, so whether a test shares one or takes a fresh one is part of what it
 * checks.
 */
#include "platform/mls/message_protection.h"

#include <gtest/gtest.h>

#include "platform/mls/key_schedule.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

using testing::hex_member;
using Kind = MlsLibError::Kind;

// The message-protection vector: sender leaf 1 of a two-member group.
struct Fixture {
  json::Value vectors = testing::load_vectors("mls/message-protection.cs1.json");
  // This refers into vectors, and the members below read through it, so vectors must stay declared
  // first. A copied Fixture would still refer to the vectors of the one it was copied from.
  const json::Value& v = vectors.as_array().at(0);
  GroupContext context{ProtocolVersion::Mls10,
                       kCipherSuite,
                       hex_member(v, "group_id"),
                       testing::u64_member(v, "epoch"),
                       hex_member(v, "tree_hash"),
                       hex_member(v, "confirmed_transcript_hash"),
                       {}};
  Bytes signature_priv = hex_member(v, "signature_priv");
  Bytes signature_pub = hex_member(v, "signature_pub");
  Bytes encryption_secret = hex_member(v, "encryption_secret");
  Bytes sender_data_secret = hex_member(v, "sender_data_secret");
  Bytes membership_key = hex_member(v, "membership_key");

  // Each call starts again from the encryption secret with no generation used, for two leaves.
  // Sender and receiver need separate trees because protecting and opening both move the ratchets
  // on.
  SecretTree fresh_tree() const { return SecretTree(encryption_secret, 2); }

  FramedContentBody body(const char* kind) const {
    std::string name(kind);
    if (name == "proposal") return decode<Proposal>(hex_member(v, "proposal")).value();
    if (name == "commit") return decode<Commit>(hex_member(v, "commit")).value();
    // Any name other than "proposal" or "commit" ends up here, so a misspelled kind silently
    // yields application data.
    return ApplicationData{hex_member(v, "application")};
  }

  FramedContent framed(const char* kind) const {
    return FramedContent{context.group_id, context.epoch, SenderMember{1}, {}, body(kind)};
  }

  AuthenticatedContent signed_content(const char* kind, WireFormat wire_format) const {
    AuthenticatedContent content = sign_content(wire_format, framed(kind), signature_priv, context).value();
    // A commit carries a confirmation tag, which is filled in after signing because the signature
    // does not cover it. The 32 bytes are filler: the round trips only compare them and do not
    // check them against a confirmation key.
    if (content.content.content_type() == ContentType::Commit) content.auth.confirmation_tag = Bytes(32, 0xcc);
    return content;
  }

  template <typename T>
  T message(const std::string& name) const {
    // The fatal ASSERT macros cannot be used in a function that returns a value, so a bad message
    // is recorded as a failure and an empty T is returned, letting the caller carry on without a
    // null dereference.
    auto decoded = decode<MlsMessage>(hex_member(v, name));
    EXPECT_TRUE(decoded.has_value());
    const T* inner = decoded ? decoded->message.get_if<T>() : nullptr;
    EXPECT_NE(inner, nullptr) << name;
    return inner != nullptr ? *inner : T{};
  }
};

TEST(MessageProtection, VectorsUnprotectAndVerify) {
  Fixture f;
  for (const char* kind : {"proposal", "commit", "application"}) {
    SCOPED_TRACE(kind);
    // Application data may travel only as a private message, so there is no public form of it to
    // open.
    if (std::string(kind) != "application") {
      auto pub = unprotect_public(f.message<PublicMessage>(std::string(kind) + "_pub"), f.membership_key, f.context);
      ASSERT_TRUE(pub.has_value()) << pub.error().display();
      EXPECT_TRUE(verify_content(*pub, f.signature_pub, f.context).has_value());
      EXPECT_EQ(pub->content.content, f.body(kind));
      EXPECT_EQ(pub->content.sender, Sender(SenderMember{1}));
    }
    // A new tree for each kind keeps generations used by one message from affecting the next.
    SecretTree tree = f.fresh_tree();
    auto priv = unprotect_private(f.message<PrivateMessage>(std::string(kind) + "_priv"), tree, f.sender_data_secret);
    ASSERT_TRUE(priv.has_value()) << priv.error().display();
    EXPECT_EQ(priv->wire_format, WireFormat::PrivateMessage);
    EXPECT_TRUE(verify_content(*priv, f.signature_pub, f.context).has_value());
    EXPECT_EQ(priv->content.content, f.body(kind));
    EXPECT_EQ(priv->content.sender, Sender(SenderMember{1}));
  }
}

TEST(MessageProtection, ProtectedMessagesRoundTrip) {
  Fixture f;
  for (const char* kind : {"proposal", "commit", "application"}) {
    SCOPED_TRACE(kind);
    AuthenticatedContent as_public = f.signed_content(kind, WireFormat::PublicMessage);
    auto pub = protect_public(as_public, f.membership_key, f.context);
    // The refusal comes from protect_public itself; signing application content for the public
    // format has already succeeded in the fixture.
    if (std::string(kind) == "application") {
      ASSERT_FALSE(pub.has_value());
      EXPECT_EQ(pub.error().kind, Kind::InvalidInput);
    } else {
      ASSERT_TRUE(pub.has_value()) << pub.error().display();
      // Encoding and decoding the whole MlsMessage puts the wire format under test too, not just
      // the protection.
      Bytes wire = encode(MlsMessage{ProtocolVersion::Mls10, *pub});
      auto back =
          unprotect_public(*decode<MlsMessage>(wire)->message.get_if<PublicMessage>(), f.membership_key, f.context);
      ASSERT_TRUE(back.has_value()) << back.error().display();
      EXPECT_EQ(*back, as_public);
      EXPECT_TRUE(verify_content(*back, f.signature_pub, f.context).has_value());
    }

    AuthenticatedContent as_private = f.signed_content(kind, WireFormat::PrivateMessage);
    SecretTree sender_tree = f.fresh_tree();
    auto priv = protect_private(as_private, sender_tree, f.sender_data_secret, 0, crypto::system_random());
    ASSERT_TRUE(priv.has_value()) << priv.error().display();
    Bytes wire = encode(MlsMessage{ProtocolVersion::Mls10, *priv});
    // The sender's tree has already moved past the generation it used, so the receiver starts from
    // its own copy of the initial state.
    SecretTree receiver_tree = f.fresh_tree();
    auto back = unprotect_private(*decode<MlsMessage>(wire)->message.get_if<PrivateMessage>(), receiver_tree,
                                  f.sender_data_secret);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, as_private);
    EXPECT_TRUE(verify_content(*back, f.signature_pub, f.context).has_value());
  }
}

TEST(MessageProtection, PaddingAndOutOfOrderDelivery) {
  Fixture f;
  AuthenticatedContent content = f.signed_content("application", WireFormat::PrivateMessage);
  SecretTree sender = f.fresh_tree();
  PrivateMessage first = protect_private(content, sender, f.sender_data_secret, 0, crypto::system_random()).value();
  PrivateMessage padded = protect_private(content, sender, f.sender_data_secret, 100, crypto::system_random()).value();
  // The padding is encrypted along with the content and the tag has a fixed size, so 100 bytes of
  // padding add exactly 100 bytes of ciphertext.
  EXPECT_EQ(padded.ciphertext.size(), first.ciphertext.size() + 100);

  SecretTree receiver = f.fresh_tree();
  // The padded message was sealed second, under generation 1. Opening it first makes the receiver
  // step over generation 0 and keep that key, which the next line then needs. Once used, the key
  // is gone, so a second attempt at the first message fails.
  EXPECT_EQ(unprotect_private(padded, receiver, f.sender_data_secret).value(), content);
  EXPECT_EQ(unprotect_private(first, receiver, f.sender_data_secret).value(), content);
  auto replay = unprotect_private(first, receiver, f.sender_data_secret);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().kind, Kind::GenerationUsed);
}

// A sender whose ratchet went back (restored from an older copy of its
// state) seals another message under a key the receiver already opened
// one with: the receiver tells it from a replay of the one it opened.
TEST(MessageProtection, AnotherMessageUnderAnOpenedKeyIsToldFromAReplay) {
  Fixture f;
  AuthenticatedContent content = f.signed_content("application", WireFormat::PrivateMessage);
  SecretTree receiver = f.fresh_tree();
  SecretTree sender = f.fresh_tree();
  PrivateMessage opened = protect_private(content, sender, f.sender_data_secret, 0, crypto::system_random()).value();
  ASSERT_TRUE(unprotect_private(opened, receiver, f.sender_data_secret).has_value());

  // This tree begins at generation 0 again, as the sender's did, so the next message is sealed
  // under the key already used for the opened one. The content is the same as well; only the fresh
  // randomness makes the ciphertext differ, and that difference is what separates reuse from
  // replay.
  SecretTree went_back = f.fresh_tree();
  PrivateMessage resealed =
      protect_private(content, went_back, f.sender_data_secret, 0, crypto::system_random()).value();
  auto reused = unprotect_private(resealed, receiver, f.sender_data_secret);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().kind, Kind::GenerationReused);
  EXPECT_EQ(reused.error().display(), "ratchet generation 0 was already used by another message");
  auto replay = unprotect_private(opened, receiver, f.sender_data_secret);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().kind, Kind::GenerationUsed);
  EXPECT_EQ(replay.error().display(), "ratchet generation 0 was already used");
}

TEST(MessageProtection, DamagedPrivateMessagesFailWithoutBurningTheKey) {
  Fixture f;
  PrivateMessage genuine = f.message<PrivateMessage>("application_priv");
  struct Case {
    const char* name;
    void (*damage)(PrivateMessage&);
    Kind kind;
  };
  // The kind shows which stage fails. The sender data is opened first, and it is bound to the
  // epoch and content type, with a key that depends on the start of the ciphertext; changing any
  // of these gives ForeignSenderData. The authenticated data and the end of the ciphertext matter
  // only when the content is opened, hence DecryptionFailed. A content type with no known meaning
  // is turned down before any decryption.
  const Case cases[] = {
      {"content bit", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; }, Kind::DecryptionFailed},
      {"sender data bit", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; }, Kind::ForeignSenderData},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(1); }, Kind::DecryptionFailed},
      {"epoch", [](PrivateMessage& m) { ++m.epoch; }, Kind::ForeignSenderData},
      {"content type", [](PrivateMessage& m) { m.content_type = ContentType::Proposal; }, Kind::ForeignSenderData},
      {"unknown content type", [](PrivateMessage& m) { m.content_type = static_cast<ContentType>(9); },
       Kind::Malformed},
      {"empty ciphertext", [](PrivateMessage& m) { m.ciphertext.clear(); }, Kind::ForeignSenderData},
  };
  // All the cases share this tree on purpose: if one failure used up the generation, the genuine
  // message at the end would no longer open.
  SecretTree tree = f.fresh_tree();
  for (const Case& c : cases) {
    PrivateMessage damaged = genuine;
    c.damage(damaged);
    auto result = unprotect_private(damaged, tree, f.sender_data_secret);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().display();
  }
  auto wrong_secret = unprotect_private(genuine, tree, Bytes(32, 0));
  ASSERT_FALSE(wrong_secret.has_value());
  EXPECT_EQ(wrong_secret.error().kind, Kind::ForeignSenderData);
  // None of the failures consumed the generation.
  EXPECT_TRUE(unprotect_private(genuine, tree, f.sender_data_secret).has_value());
}

TEST(MessageProtection, PaddingMustBeZero) {
  FramedContentBody body = ApplicationData{Bytes{1, 2, 3}};
  FramedContentAuthData auth{Bytes(64, 7), {}};
  Bytes plaintext = encode_private_message_content(body, auth);
  // Eight zero bytes after the encoded content stand for padding. The decoder reads the fields
  // first and then requires the rest to be zero, so setting just the last byte to 1 makes it
  // refuse the whole content.
  plaintext.resize(plaintext.size() + 8, 0);
  auto decoded = decode_private_message_content(plaintext, ContentType::Application);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->content, body);
  plaintext.back() = 1;
  auto refused = decode_private_message_content(plaintext, ContentType::Application);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Malformed);
  // The same bytes read as another content type do not decode either.
  EXPECT_FALSE(decode_private_message_content(plaintext, ContentType::Commit).has_value());
}

TEST(MessageProtection, PublicMessageChecks) {
  Fixture f;
  PublicMessage genuine = f.message<PublicMessage>("commit_pub");
  auto wrong_key = unprotect_public(genuine, Bytes(32, 1), f.context);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().kind, Kind::InvalidMac);

  PublicMessage altered = genuine;
  altered.content.authenticated_data = {1};
  EXPECT_EQ(unprotect_public(altered, f.membership_key, f.context).error().kind, Kind::InvalidMac);

  GroupContext other_epoch = f.context;
  // The membership tag covers the group context as well as the content, so an untouched message
  // fails under the context of another epoch.
  ++other_epoch.epoch;
  EXPECT_EQ(unprotect_public(genuine, f.membership_key, other_epoch).error().kind, Kind::InvalidMac);

  PublicMessage application = genuine;
  // The altered body would break the membership tag as well; getting InvalidInput instead shows
  // that the content type is checked before the tag.
  application.content.content = ApplicationData{{1}};
  EXPECT_EQ(unprotect_public(application, f.membership_key, f.context).error().kind, Kind::InvalidInput);
}

TEST(MessageProtection, SignatureBindsKeyWireFormatAndContext) {
  Fixture f;
  AuthenticatedContent content = f.signed_content("proposal", WireFormat::PublicMessage);
  EXPECT_TRUE(verify_content(content, f.signature_pub, f.context).has_value());

  // The copies are changed after signing, so each keeps a genuine signature over something
  // slightly different: one names another wire format, the other is checked against a context with
  // one tree hash bit flipped.
  AuthenticatedContent other_format = content;
  other_format.wire_format = WireFormat::PrivateMessage;
  GroupContext other_context = f.context;
  other_context.tree_hash[0] ^= 1;
  Bytes other_key = hex_member(f.v, "signature_priv");  // a private key is no public key
  for (auto [name, result] : {std::pair{"wire format", verify_content(other_format, f.signature_pub, f.context)},
                              std::pair{"context", verify_content(content, f.signature_pub, other_context)},
                              std::pair{"key", verify_content(content, other_key, f.context)}}) {
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().kind, Kind::InvalidSignature) << name;
  }
}

TEST(MessageProtection, ProtectRefusesWhatItCannotSend) {
  Fixture f;
  SecretTree tree = f.fresh_tree();
  // Content is signed for one wire format, and sending it in the other would carry a signature
  // that cannot verify, so protection refuses it. The last check of this test covers the opposite
  // direction.
  AuthenticatedContent public_only = f.signed_content("application", WireFormat::PublicMessage);
  EXPECT_EQ(protect_private(public_only, tree, f.sender_data_secret, 0, crypto::system_random()).error().kind,
            Kind::InvalidInput);

  AuthenticatedContent external = f.signed_content("proposal", WireFormat::PrivateMessage);
  // An external sender has no leaf in the secret tree, so there is no ratchet to take a key from.
  external.content.sender = SenderExternal{0};
  EXPECT_EQ(protect_private(external, tree, f.sender_data_secret, 0, crypto::system_random()).error().kind,
            Kind::InvalidInput);

  AuthenticatedContent outside = f.signed_content("application", WireFormat::PrivateMessage);
  // The tree has two leaves, 0 and 1, so 2 is the first index outside it.
  outside.content.sender = SenderMember{2};
  EXPECT_EQ(protect_private(outside, tree, f.sender_data_secret, 0, crypto::system_random()).error().kind,
            Kind::InvalidInput);

  AuthenticatedContent content = f.signed_content("application", WireFormat::PrivateMessage);
  // The padding alone reaches the vector length limit, and the content in front of it pushes the
  // total over.
  EXPECT_EQ(
      protect_private(content, tree, f.sender_data_secret, kMaxVectorLength, crypto::system_random()).error().kind,
      Kind::InvalidInput);
  EXPECT_EQ(protect_public(f.signed_content("proposal", WireFormat::PrivateMessage), f.membership_key, f.context)
                .error()
                .kind,
            Kind::InvalidInput);
}

}  // namespace
}  // namespace velkor::platform::mls
