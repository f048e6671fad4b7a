// EncryptedMessage: the envelope that carries one MLS message between users,
// in its little-endian binary form, its JSON form and the "__MLS_ENC__"
// content that holds either. Value type; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/json/json_error.h"
#include "sealed/group_id.h"
#include "sealed/sealed_error.h"

namespace velkor::platform::json {
class Writer;
struct NestedRecord;
}  // namespace velkor::platform::json

namespace velkor::sealed {

inline constexpr std::string_view kMlsEncPrefix = "__MLS_ENC__";

// Reader limits of the binary form, all inclusive.
inline constexpr std::size_t kMaxEnvelopeGroupIdBytes = 4096;
inline constexpr std::size_t kMaxEnvelopeSenderBytes = 4096;
inline constexpr std::size_t kMaxEnvelopeCiphertextBytes = 134217728;
// The binary form's bytes besides the three variable fields.
inline constexpr std::size_t kEnvelopeFixedBytes = 29;
// A base64 payload longer than this is refused before decoding.
inline constexpr std::size_t kMaxEnvelopeBase64Chars = 1048576;

enum class MlsMessageType : std::uint8_t { Application = 0, Welcome = 1, Commit = 2, Proposal = 3 };

// "Application", "Welcome", "Commit", "Proposal"
std::string_view message_type_name(MlsMessageType type);

struct EncryptedMessage {
  GroupId group_id;
  MlsMessageType message_type = MlsMessageType::Application;
  std::uint64_t epoch = 0;
  Bytes ciphertext;
  std::string sender_id;
  std::uint64_t timestamp_ms = 0;

  // Group id, sender id, type, epoch, timestamp, ciphertext; lengths as
  // little-endian u32 (their low 32 bits: callers keep within the limits).
  Bytes encode_binary() const;
  // The same form written after `prefix`, in one buffer.
  Bytes encode_binary(Bytes prefix) const;
  // Stops at the first failure (Deserialization), checks the group id last
  // (InvalidGroupId) and ignores bytes after the ciphertext.
  static std::expected<EncryptedMessage, SealedError> decode_binary(ByteView bytes);

  // {"group_id","message_type","epoch","ciphertext" (one number per
  // byte),"sender_id","timestamp_ms"} in that order.
  void serialize(platform::json::Writer& out) const;
  std::string to_json() const;
  // Read straight from the text, the ciphertext's numbers one by one (no
  // value per byte). All six members required, others ignored; the group
  // id is validated. Every refusal and its text is the record reader's
  // over the parsed text.
  static std::expected<EncryptedMessage, platform::json::JsonError> deserialize(std::string_view text);

  friend bool operator==(const EncryptedMessage&, const EncryptedMessage&) = default;
};

// An envelope's JSON members as a record reader meets them: `record()`
// names the fields and where each goes (the ciphertext element by
// element); after a successful read `take()` gives the envelope.
class EnvelopeFields {
 public:
  platform::json::NestedRecord record();
  EncryptedMessage take();

 private:
  std::optional<GroupId> group_;
  MlsMessageType type_ = MlsMessageType::Application;
  std::uint64_t epoch_ = 0;
  Bytes ciphertext_;
  std::string sender_;
  std::uint64_t timestamp_ = 0;
};

enum class EnvelopeForm { Json, Binary };

// "__MLS_ENC__" followed by the JSON form, or by the standard padded base64
// of the binary form.
std::string envelope_content(const EncryptedMessage& envelope, EnvelopeForm form);

// Reads the text after the prefix: JSON when it begins with '{', otherwise
// base64 (at most 1048576 characters) of the binary form, or of the JSON
// form when the binary reader refuses it. Failures other than the binary
// reader's own are Deserialization.
std::expected<EncryptedMessage, SealedError> decode_envelope_payload(std::string_view payload);

}  // namespace velkor::sealed
