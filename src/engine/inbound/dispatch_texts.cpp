/*
 * Supplies the fixed and shortened texts for the dispatch's log lines and events. The MLS
 * sentences are found by the numeric value of the error kind, so the table's order is part of its
 * meaning; the other two functions work on the text alone.
 */
#include "engine/inbound/dispatch_texts.h"

#include <array>

namespace velkor::engine {

namespace {

// The three escaped bytes are the UTF-8 form of the ellipsis. The mark adds 15 bytes on top of the
// limit, so a shortened text can reach 215 bytes.
constexpr std::string_view kTruncatedMark = "\xE2\x80\xA6 (truncated)";

// UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80 and matches, while the lead
// byte 0xC3 gives 0xC0 and does not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Entry i belongs to the kind with value i. A new kind needs its sentence at the same position as
// in the enum.
constexpr std::array<std::string_view, 38> kMlsErrorSentences = {
    "Secure storage operation failed",
    "Cryptographic key generation failed",
    "MLS credential creation failed",
    "Key package creation failed",
    "The peer's key package was malformed or unusable",
    "The peer's key package is not valid at this device's time",
    "MLS group creation failed",
    "No local MLS group state for the requested conversation",
    "Adding a member to the MLS group failed",
    "Removing a member from the MLS group failed",
    "MLS encryption failed",
    "MLS decryption failed",
    "The session is out of sync with the peer's epoch (recoverable by re-keying)",
    "The Welcome message could not be processed",
    "Serialization failed",
    "Deserialization failed",
    "MLS is not initialized on this device",
    "No key package is available for the peer",
    "No local MLS session with the peer",
    "A membership commit was refused: its committer is not an admin of this group",
    "The MLS message was malformed",
    "The user is not a member of this group",
    "The MLS library reported an error",
    "Signing failed",
    "Signature verification failed",
    "The public key was malformed",
    "The stored identity key does not derive to this device's own address",
    "The group id failed validation",
    "The user id failed validation",
    "A key package's credential names a different identity than the one it was claimed for",
    "A key package's signature key does not derive to the address it claims",
    "A ratchet-tree leaf carries an identity its own signature key does not derive to",
    "The message was authenticated to a sender role this SDK does not accept",
    "The MLS-authenticated sender does not match the sender the transport attributed the message to",
    "The envelope names a session slot that is not the one shared with the claimed sender",
    "The Welcome names a session slot that is not the one shared with its inviter",
    "A group Welcome targeted the reserved 1:1 session namespace",
    "The Welcome's embedded group id does not match the slot it was delivered under",
};
// Catches a missing or surplus sentence as long as WelcomeGroupIdMismatch stays the last kind. It
// cannot notice two sentences that have changed places.
static_assert(static_cast<std::size_t>(mls::MlsError::Kind::WelcomeGroupIdMismatch) + 1 == kMlsErrorSentences.size());

}  // namespace

std::string truncate_for_display(std::string_view text) {
  if (text.size() <= kDisplayTextMaxBytes) return std::string(text);
  // The early return leaves at least 201 bytes, so `text[cut]` is in range. With 199 ASCII bytes
  // followed by "é" (0xC3 0xA9) and more, byte 200 is 0xA9, a continuation; the loop steps to 199,
  // finds 0xC3 and stops, and the whole "é" is left out.
  std::size_t cut = kDisplayTextMaxBytes;
  // The byte at `cut` starts the first character left out; step back while
  // it continues a character that began earlier.
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  std::string shortened(text.substr(0, cut));
  shortened += kTruncatedMark;
  return shortened;
}

std::string_view mls_error_description(mls::MlsError::Kind kind) {
  // `at` throws on a value outside the table instead of reading past its end.
  return kMlsErrorSentences.at(static_cast<std::size_t>(kind));
}

// A different case or wording of the relay's text falls through to "error", so these literals must
// follow the relay's texts to the letter.
std::string_view group_error_reason(std::string_view error_text) {
  if (error_text == "Only admins can sync this group") return "sync_denied";
  if (error_text == "Group not found") return "not_found";
  return "error";
}

}  // namespace velkor::engine
