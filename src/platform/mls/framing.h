// Message framing of RFC 9420 section 6: senders, FramedContent and its
// authentication data, AuthenticatedContent, PublicMessage, PrivateMessage
// with its sender data and AADs, and the MLSMessage envelope; plus the
// to-be-signed (FramedContentTBS) and to-be-MACed (AuthenticatedContentTBM)
// encodings. Fields whose presence depends on another field (confirmation
// tag, membership tag) have hand-written codecs. Plain value types.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "platform/base/bytes.h"
#include "platform/mls/group_info.h"
#include "platform/mls/key_package.h"
#include "platform/mls/proposals.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

struct SenderMember {
  std::uint32_t leaf_index = 0;
  VELKOR_TLS_STRUCT(SenderMember, leaf_index)
};

struct SenderExternal {
  std::uint32_t sender_index = 0;
  VELKOR_TLS_STRUCT(SenderExternal, sender_index)
};

struct SenderNewMemberProposal {
  VELKOR_TLS_STRUCT(SenderNewMemberProposal)
};

struct SenderNewMemberCommit {
  VELKOR_TLS_STRUCT(SenderNewMemberCommit)
};

using Sender = Select<
    TagList<SenderType::Member, SenderType::External, SenderType::NewMemberProposal, SenderType::NewMemberCommit>,
    SenderMember, SenderExternal, SenderNewMemberProposal, SenderNewMemberCommit>;
VELKOR_TLS_CODEC(Sender);

struct ApplicationData {
  Bytes application_data;
  VELKOR_TLS_STRUCT(ApplicationData, application_data)
};

// content_type and the select that follows it.
using FramedContentBody = Select<TagList<ContentType::Application, ContentType::Proposal, ContentType::Commit>,
                                 ApplicationData, Proposal, Commit>;
VELKOR_TLS_CODEC(FramedContentBody);

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  FramedContentBody content;
  VELKOR_TLS_STRUCT(FramedContent, group_id, epoch, sender, authenticated_data, content)

  ContentType content_type() const { return content.tag(); }
};
VELKOR_TLS_CODEC(FramedContent);

// The confirmation tag is on the wire only for commits; it stays empty for
// other content.
struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;
  friend bool operator==(const FramedContentAuthData&, const FramedContentAuthData&) = default;
};

void write_auth(TlsWriter& w, const FramedContentAuthData& auth, ContentType content_type);
void read_auth(TlsReader& r, FramedContentAuthData& auth, ContentType content_type);

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::PrivateMessage;
  FramedContent content;
  FramedContentAuthData auth;
  friend bool operator==(const AuthenticatedContent&, const AuthenticatedContent&) = default;
};
void tls_write(TlsWriter& w, const AuthenticatedContent& v);
void tls_read(TlsReader& r, AuthenticatedContent& v);

// The membership tag is on the wire only for member senders.
struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;
  friend bool operator==(const PublicMessage&, const PublicMessage&) = default;
};
void tls_write(TlsWriter& w, const PublicMessage& v);
void tls_read(TlsReader& r, PublicMessage& v);

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  VELKOR_TLS_STRUCT(PrivateMessage, group_id, epoch, content_type, authenticated_data, encrypted_sender_data,
                    ciphertext)
};

struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};
  VELKOR_TLS_STRUCT(SenderData, leaf_index, generation, reuse_guard)
};

struct SenderDataAad {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  VELKOR_TLS_STRUCT(SenderDataAad, group_id, epoch, content_type)
};

struct PrivateContentAad {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  VELKOR_TLS_STRUCT(PrivateContentAad, group_id, epoch, content_type, authenticated_data)
};

// PrivateMessageContent: the content without its type (the PrivateMessage
// carries it) and the auth data; the sender appends the padding zeros.
Bytes encode_private_message_content(const FramedContentBody& content, const FramedContentAuthData& auth);
struct PrivateMessageContent {
  FramedContentBody content;
  FramedContentAuthData auth;
};
// Malformed when the bytes do not decode as `content_type` content or the
// padding holds a non-zero byte.
std::expected<PrivateMessageContent, MlsLibError> decode_private_message_content(ByteView plaintext,
                                                                                 ContentType content_type);

using MlsMessageBody = Select<TagList<WireFormat::PublicMessage, WireFormat::PrivateMessage, WireFormat::Welcome,
                                      WireFormat::GroupInfo, WireFormat::KeyPackage>,
                              PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage>;
VELKOR_TLS_CODEC(MlsMessageBody);

struct MlsMessage {
  ProtocolVersion version = ProtocolVersion::Mls10;
  MlsMessageBody message;
  VELKOR_TLS_STRUCT(MlsMessage, version, message)

  WireFormat wire_format() const { return message.tag(); }
};
VELKOR_TLS_CODEC(MlsMessage);

// FramedContentTBS. `context` is included for member and new-member-commit
// senders, as the RFC requires (InvalidInput when it is missing then).
std::expected<Bytes, MlsLibError> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                                     const GroupContext* context);
// The same, appended to `out` (for signing without a copy of the content).
std::expected<void, MlsLibError> write_framed_content_tbs(TlsWriter& out, WireFormat wire_format,
                                                          const FramedContent& content, const GroupContext* context);

// AuthenticatedContentTBM: the TBS followed by the auth data.
Bytes authenticated_content_tbm(ByteView content_tbs, const FramedContentAuthData& auth, ContentType content_type);

// MakeProposalRef: RefHash("MLS 1.0 Proposal Reference", AuthenticatedContent).
Bytes make_proposal_ref(const AuthenticatedContent& content);

}  // namespace velkor::platform::mls
