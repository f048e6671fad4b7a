/*
 * Encodes and decodes message framing where the presence of a field depends on another field. Each
 * reader first decodes the content, whose type and sender then decide whether a confirmation tag
 * or a membership tag follows; the writers apply the same conditions, so the two sides must be
 * changed together. The bytes to be signed and MACed are built from the same pieces.
 */
#include "platform/mls/framing.h"

#include <algorithm>

#include "platform/mls/labelled_crypto.h"

namespace velkor::platform::mls {

namespace {

bool is_member_sender(const Sender& sender) { return sender.tag() == SenderType::Member; }

// The type is left out, so the reader has to learn it elsewhere; read_body_without_tag takes it as
// an argument.
void write_body_without_tag(TlsWriter& w, const FramedContentBody& body) {
  std::visit([&w](const auto& alternative) { tls_write(w, alternative); }, body.value);
}

// Selects the alternative by emplacing an empty value, then decodes into it in place. The body's
// tag therefore matches content_type afterwards.
void read_body_without_tag(TlsReader& r, FramedContentBody& body, ContentType content_type) {
  switch (content_type) {
    case ContentType::Application:
      tls_read(r, body.value.emplace<ApplicationData>());
      return;
    case ContentType::Proposal:
      tls_read(r, body.value.emplace<Proposal>());
      return;
    case ContentType::Commit:
      tls_read(r, body.value.emplace<Commit>());
      return;
  }
  // Reached when the enum holds a number outside the three named types.
  r.fail("unknown content type " + std::to_string(static_cast<unsigned>(content_type)));
}

}  // namespace

void write_auth(TlsWriter& w, const FramedContentAuthData& auth, ContentType content_type) {
  w.opaque(auth.signature);
  if (content_type == ContentType::Commit) w.opaque(auth.confirmation_tag);
}

void read_auth(TlsReader& r, FramedContentAuthData& auth, ContentType content_type) {
  tls_read(r, auth.signature);
  if (content_type == ContentType::Commit) {
    tls_read(r, auth.confirmation_tag);
  } else {
    // Clears what a reused object may still hold, so that equal messages compare equal.
    auth.confirmation_tag.clear();
  }
}

void tls_write(TlsWriter& w, const AuthenticatedContent& v) {
  tls_write(w, v.wire_format);
  tls_write(w, v.content);
  write_auth(w, v.auth, v.content.content_type());
}

void tls_read(TlsReader& r, AuthenticatedContent& v) {
  tls_read(r, v.wire_format);
  tls_read(r, v.content);
  // Needs the content decoded first, since its type tells whether a tag follows the signature.
  read_auth(r, v.auth, v.content.content_type());
}

void tls_write(TlsWriter& w, const PublicMessage& v) {
  tls_write(w, v.content);
  write_auth(w, v.auth, v.content.content_type());
  if (is_member_sender(v.content.sender)) w.opaque(v.membership_tag);
}

void tls_read(TlsReader& r, PublicMessage& v) {
  tls_read(r, v.content);
  read_auth(r, v.auth, v.content.content_type());
  if (is_member_sender(v.content.sender)) {
    tls_read(r, v.membership_tag);
  } else {
    v.membership_tag.clear();
  }
}

Bytes encode_private_message_content(const FramedContentBody& content, const FramedContentAuthData& auth) {
  TlsWriter w;
  // Application data is the bulk; the rest (signature, tag, length
  // prefixes) fits the margin.
  if (const ApplicationData* application = content.get_if<ApplicationData>()) {
    w.reserve(application->application_data.size() + 128);
  }
  write_body_without_tag(w, content);
  write_auth(w, auth, content.tag());
  return w.take();
}

std::expected<PrivateMessageContent, MlsLibError> decode_private_message_content(ByteView plaintext,
                                                                                 ContentType content_type) {
  TlsReader r(plaintext);
  PrivateMessageContent out;
  read_body_without_tag(r, out.content, content_type);
  read_auth(r, out.auth, content_type);
  // One check covers both reads above. It must come before the padding test, which makes sense
  // only once the fields have been decoded.
  if (!r.ok()) return std::unexpected(malformed(r.error()));
  // The padding has no length of its own: it is whatever follows the auth data. Three zero bytes
  // pass, 00 01 00 is refused, and no padding at all passes too.
  ByteView padding = r.rest();
  if (!std::all_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(malformed("non-zero byte in the padding of a private message"));
  }
  return out;
}

std::expected<void, MlsLibError> write_framed_content_tbs(TlsWriter& out, WireFormat wire_format,
                                                          const FramedContent& content, const GroupContext* context) {
  SenderType sender_type = content.sender.tag();
  // For the other two sender types a context is ignored even when the caller passes one.
  const bool with_context = sender_type == SenderType::Member || sender_type == SenderType::NewMemberCommit;
  // Checked before the first write, so a failed call appends nothing to the writer.
  if (with_context && context == nullptr) {
    return std::unexpected(invalid_input("the group context is needed to sign as a member"));
  }
  tls_write(out, ProtocolVersion::Mls10);
  tls_write(out, wire_format);
  tls_write(out, content);
  if (with_context) tls_write(out, *context);
  return {};
}

std::expected<Bytes, MlsLibError> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                                     const GroupContext* context) {
  TlsWriter w;
  if (auto written = write_framed_content_tbs(w, wire_format, content, context); !written) {
    return std::unexpected(written.error());
  }
  return w.take();
}

Bytes authenticated_content_tbm(ByteView content_tbs, const FramedContentAuthData& auth, ContentType content_type) {
  TlsWriter w;
  // Appended raw, without a length prefix, because the TBS is a leading part of the structure and
  // not a field in it.
  w.raw(content_tbs);
  write_auth(w, auth, content_type);
  return w.take();
}

Bytes make_proposal_ref(const AuthenticatedContent& content) {
  // The hash covers the wire format and the signature as well, so the same proposal signed again
  // under another wire format has another reference.
  return ref_hash("MLS 1.0 Proposal Reference", encode(content));
}

}  // namespace velkor::platform::mls
