/*
 * Chains two hashes: the confirmed one covers the previous interim hash and a commit, and the
 * interim one covers that confirmed hash and the confirmation tag, ready for the next commit.
 */
#include "platform/mls/transcript_hash.h"

#include "platform/mls/labelled_crypto.h"

namespace velkor::platform::mls {

std::expected<Bytes, MlsLibError> confirmed_transcript_hash(ByteView interim_before,
                                                            const AuthenticatedContent& commit) {
  if (commit.content.content_type() != ContentType::Commit) {
    return std::unexpected(invalid_input("the transcript hash advances only with a commit"));
  }
  TlsWriter w;
  // The earlier hash goes in front of the encoded structure, so each result depends on all commits
  // before it.
  w.raw(interim_before);
  tls_write(w, ConfirmedTranscriptHashInput{commit.wire_format, commit.content, commit.auth.signature});
  return hash(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  TlsWriter w;
  w.raw(confirmed);
  tls_write(w, InterimTranscriptHashInput{Bytes(confirmation_tag.begin(), confirmation_tag.end())});
  return hash(w.bytes());
}

}  // namespace velkor::platform::mls
