// The confirmed and interim transcript hashes of RFC 9420 section 8.2,
// advanced by each commit's AuthenticatedContent. Stateless functions.
#pragma once

#include <expected>

#include "platform/base/bytes.h"
#include "platform/mls/framing.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/protocol_enums.h"
#include "platform/mls/tls_codec.h"

namespace velkor::platform::mls {

struct ConfirmedTranscriptHashInput {
  WireFormat wire_format = WireFormat::PrivateMessage;
  FramedContent content;  // with content_type == commit
  Bytes signature;
  VELKOR_TLS_STRUCT(ConfirmedTranscriptHashInput, wire_format, content, signature)
};

struct InterimTranscriptHashInput {
  Bytes confirmation_tag;
  VELKOR_TLS_STRUCT(InterimTranscriptHashInput, confirmation_tag)
};

// Hash(interim_transcript_hash_before || ConfirmedTranscriptHashInput);
// InvalidInput unless `commit` carries a Commit.
std::expected<Bytes, MlsLibError> confirmed_transcript_hash(ByteView interim_before,
                                                            const AuthenticatedContent& commit);

// Hash(confirmed_transcript_hash || InterimTranscriptHashInput).
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

}  // namespace velkor::platform::mls
