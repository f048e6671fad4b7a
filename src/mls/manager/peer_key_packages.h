// The checks that bind another install's key package to the user id it is
// claimed for, and the ceiling on its lifetime. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "mls/mls_error.h"
#include "platform/base/bytes.h"

namespace velkor::mls {

// The widest validity window (not_after − not_before) admitted: 90 days.
inline constexpr std::uint64_t kMaxKeyPackageWindowSecs = 7'776'000;

// Equal bytes pass; otherwise CredentialIdentityMismatch.
std::expected<void, MlsError> check_credential_identity(ByteView credential_identity, std::string_view user_id);
// InvalidUserId when `user_id` is no address; the key's derivation error;
// KeyPackageAddressMismatch when the key derives to another address.
std::expected<void, MlsError> check_key_package_address(ByteView signature_key, std::string_view user_id);
// InvalidKeyPackage when the window is wider than kMaxKeyPackageWindowSecs.
std::expected<void, MlsError> check_key_package_window(std::uint64_t not_before, std::uint64_t not_after);

}  // namespace velkor::mls
