/*
 * Decides whether another install's key package may be used for a given user and, on import,
 * stores it as that user's contact record. The free functions each test one property: the
 * credential's bytes, the address the signature key derives to, or the width of the lifetime. The
 * manager's validation decodes the bytes and has the library judge them at the device's time.
 * Import checks the id, runs that validation and then the three tests, and writes last, so a
 * refused package leaves storage as it was.
 */
#include "mls/manager/peer_key_packages.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/path_component.h"
#include "core/peer_address.h"
#include "mls/identity_keys.h"
#include "mls/manager/log_targets.h"
#include "mls/manager/member_identity.h"
#include "mls/manager/mls_manager.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "platform/mls/leaf_validation.h"
#include "platform/mls/tls_codec.h"
#include "platform/text/utf8.h"

namespace velkor::mls {

namespace lib = platform::mls;
namespace log = platform::log;
using Kind = MlsError::Kind;

namespace {

constexpr std::string_view kUserIdLabel = "User ID";

// Null when the leaf's source is not a lifetime; otherwise the pointer is good only as long as
// `key_package` is.
const lib::Lifetime* lifetime_of(const lib::KeyPackage& key_package) {
  return key_package.leaf_node.source.get_if<lib::Lifetime>();
}

}  // namespace

std::expected<void, MlsError> check_credential_identity(ByteView credential_identity, std::string_view user_id) {
  if (std::ranges::equal(credential_identity, as_bytes(user_id))) return {};
  // The credential may hold any bytes, so the error text takes a lossy UTF-8 rendering of them.
  return std::unexpected(
      MlsError::credential_identity_mismatch(std::string(user_id), platform::text::utf8_lossy(credential_identity)));
}

std::expected<void, MlsError> check_key_package_address(ByteView signature_key, std::string_view user_id) {
  auto claimed = core::parse_address(user_id);
  if (!claimed) {
    return std::unexpected(MlsError::with_text(
        Kind::InvalidUserId, fmt::format("'{}' is not an address: {}", user_id, claimed.error().display())));
  }
  auto derived = derive_address_from_key(signature_key);
  if (!derived) return std::unexpected(std::move(derived.error()));
  if (*derived == *claimed) return {};
  return std::unexpected(
      MlsError::key_package_address_mismatch(core::encode_address(*claimed), core::encode_address(*derived)));
}

std::expected<void, MlsError> check_key_package_window(std::uint64_t not_before, std::uint64_t not_after) {
  // Only the width is judged here. Saturation turns a reversed pair into 0 instead of a huge
  // wrapped number. The limit itself passes: 1,000 to 7,777,000 spans 7,776,000 seconds and is
  // admitted, while an end of 7,777,001 is refused.
  const std::uint64_t span = saturating_sub(not_after, not_before);
  if (span <= kMaxKeyPackageWindowSecs) return {};
  return std::unexpected(MlsError::with_text(
      Kind::InvalidKeyPackage, fmt::format("key package validity window is {} seconds, wider than the {} seconds "
                                           "this install admits",
                                           span, kMaxKeyPackageWindowSecs)));
}

std::expected<lib::KeyPackage, MlsError> MlsManager::validate_key_package(ByteView bytes) const {
  auto key_package = lib::decode<lib::KeyPackage>(bytes);
  if (!key_package) return std::unexpected(MlsError::with_text(Kind::InvalidKeyPackage, key_package.error().display()));
  // Before the epoch the clock cannot be read as seconds since it; the
  // library then judges at 0 and the window never counts as closed.
  const std::int64_t now_ms = clock_->now_unix_millis();
  const bool clock_read = now_ms >= 0;
  const std::uint64_t now_secs = clock_read ? static_cast<std::uint64_t>(now_ms) / 1000 : 0;
  lib::LeafContext context;
  context.now_seconds = now_secs;
  auto valid = lib::validate_key_package(*key_package, context);
  if (valid) return std::move(*key_package);
  const auto kind = valid.error().kind;
  if (kind == lib::MlsLibError::Kind::LifetimeExpired || kind == lib::MlsLibError::Kind::LifetimeNotStarted) {
    const lib::Lifetime* lifetime = lifetime_of(*key_package);
    // The flag says that the window has closed. With now_secs at 5,000 it is true for a not_after
    // of 4,000, and false for a window from 6,000 to 7,000, which has yet to open.
    return std::unexpected(
        MlsError::outside_validity_window(clock_read && lifetime != nullptr && now_secs >= lifetime->not_after));
  }
  return std::unexpected(MlsError::with_text(Kind::InvalidKeyPackage, valid.error().display()));
}

std::expected<void, MlsError> MlsManager::import_key_package(std::string_view user_id, ByteView bytes) {
  // The id becomes the storage key below, so it is checked before anything else.
  if (auto usable = core::validate_path_component(user_id, kUserIdLabel); !usable) {
    return std::unexpected(MlsError::with_text(Kind::InvalidUserId, usable.error().display()));
  }
  auto key_package = validate_key_package(bytes);
  if (!key_package) return std::unexpected(std::move(key_package.error()));
  // The credential only states an identity; the address check that follows ties the signature key
  // to it, so both must pass.
  if (auto same = check_credential_identity(credential_identity(key_package->leaf_node.credential), user_id); !same)
    return same;
  if (auto bound = check_key_package_address(key_package->leaf_node.signature_key, user_id); !bound) return bound;
  // A validated key-package leaf always carries its lifetime.
  const lib::Lifetime* lifetime = lifetime_of(*key_package);
  if (lifetime == nullptr) {
    return std::unexpected(MlsError::with_text(Kind::InvalidKeyPackage, "key package leaf has no lifetime"));
  }
  if (auto admitted = check_key_package_window(lifetime->not_before, lifetime->not_after); !admitted) return admitted;
  // create_session reads this record back and validates it again, because the lifetime can run out
  // in between.
  auto stored = storage_->store(kNsContactKeyPackage, user_id, bytes);
  if (!stored) return std::unexpected(MlsError::storage_error(std::move(stored.error())));
  log::debug(kManagerLogTarget, "Imported key package for contact", {log::field("user_id", user_id)});
  return {};
}

}  // namespace velkor::mls
