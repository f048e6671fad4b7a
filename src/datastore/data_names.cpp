// The name, key and attachment rules, each a fixed sequence of checks that
// stops at the first failure.
#include "datastore/data_names.h"

#include <string>

#include "platform/text/utf8.h"

namespace velkor::datastore {
namespace {

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// UTF-8 characters fail whether char is signed or not.
bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Shared by both name rules; `space` only adds the colon. "a:b" passes as a space name and is
// refused as a document name.
std::expected<void, DataError> check_name(std::string_view name, bool space) {
  auto refuse = [&](const char* reason) {
    return std::unexpected(DataError(DataError::InvalidName{std::string(name), reason}));
  };
  if (name.empty()) return refuse("must not be empty");
  // The limit is inclusive: 128 bytes pass, 129 do not. It also bounds the loop below.
  if (name.size() > kMaxNameLen) return refuse("longer than MAX_NAME_LEN");
  for (char c : name) {
    if (is_name_byte(c) || (space && c == ':')) continue;
    return refuse(space ? "may only contain A-Z a-z 0-9 . _ - :" : "may only contain A-Z a-z 0-9 . _ -");
  }
  return {};
}

std::unexpected<DataError> attachment_refusal(const char* reason) {
  return std::unexpected(DataError(DataError::InvalidAttachment{reason}));
}

}  // namespace

std::expected<void, DataError> validate_space_name(std::string_view name) { return check_name(name, true); }

std::expected<void, DataError> validate_data_name(std::string_view name) { return check_name(name, false); }

// The length is tested before the encoding, so an overlong key is reported as too long even when
// it is not valid UTF-8 either. Unlike names, keys have no restricted character set.
std::expected<void, DataError> validate_map_key(std::string_view key) {
  if (key.empty()) return std::unexpected(DataError(DataError::InvalidName{"", "must not be empty"}));
  if (key.size() > kMaxKeyLen) {
    return std::unexpected(DataError(DataError::InvalidName{std::string(key), "longer than MAX_KEY_LEN"}));
  }
  return validate_key_encoding(key);
}

std::expected<void, DataError> validate_key_encoding(std::string_view key) {
  if (platform::text::is_valid_utf8(key)) return {};
  // The error's text names the key readably.
  return std::unexpected(
      DataError(DataError::InvalidName{platform::text::utf8_lossy(as_bytes(key)), "must be valid UTF-8"}));
}

std::expected<void, DataError> validate_attachment_hash(std::string_view hash) {
  if (hash.size() != 64) return attachment_refusal("hash must be exactly 64 characters");
  for (char c : hash) {
    // Upper-case digits are refused, which matches the lower-case output of attachment_hash and
    // leaves one spelling per hash.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return attachment_refusal("hash must be lowercase hex");
  }
  return {};
}

std::expected<void, DataError> validate_attachment(std::string_view hash, std::uint64_t size,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& mime) {
  // The hash goes first, so its refusal hides any problem with the size, name or mime.
  if (auto checked = validate_attachment_hash(hash); !checked) return checked;
  if (size == 0) return attachment_refusal("size must not be zero");
  if (size > kMaxAttachmentSize) return attachment_refusal("size is larger than MAX_ATTACHMENT_SIZE");
  // An absent name passes, and so does a present but empty one; only the byte length is limited.
  // The mime below follows the same rule.
  if (name && name->size() > kMaxAttachmentNameLen) {
    return attachment_refusal("name is longer than MAX_ATTACHMENT_NAME_LEN");
  }
  if (mime && mime->size() > kMaxAttachmentMimeLen) {
    return attachment_refusal("mime is longer than MAX_ATTACHMENT_MIME_LEN");
  }
  return {};
}

}  // namespace velkor::datastore
