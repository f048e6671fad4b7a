// KeyPackageBundle: the pool record of one of the install's own key
// packages (namespace "key_package", key = package id), with its lifetime
// rules and its compact JSON form. Value type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/json/json_error.h"
#include "platform/time/clock.h"

namespace velkor::mls {

// Every key package of the pool is made for 30 days.
inline constexpr std::uint64_t kKeyPackageLifetimeSecs = 2'592'000;
// An expired bundle, and its private init key, stay stored this much longer.
inline constexpr std::uint64_t kKeyPackageGraceMs = 604'800'000;

struct KeyPackageBundle {
  std::string package_id;  // random UUID v4, lower-case hyphenated
  std::string user_id;
  Bytes key_package_data;  // the KeyPackage in its RFC 9420 encoding
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  bool synced = false;
  bool reserved_for_publication = false;
  std::optional<std::string> assigned_peer;
  // The KeyPackageRef as a TLS vector (length header, then the hash).
  std::optional<Bytes> provider_hash_ref;

  // Created now, expiring `lifetime_secs` later; no marks, no reference.
  static KeyPackageBundle create(std::string package_id, std::string user_id, Bytes key_package_data,
                                 std::uint64_t lifetime_secs, const platform::time::Clock& clock);

  // Never pushed nor published: neither synced nor reserved.
  bool push_eligible() const { return !synced && !reserved_for_publication; }
  // Push-eligible and not handed to any peer yet.
  bool pending() const { return push_eligible() && !assigned_peer; }
  // Milliseconds until `expires_at_ms`, 0 once expired.
  std::uint64_t remaining_validity_ms(const platform::time::Clock& clock) const;
  // The KeyPackageRef: the content of `provider_hash_ref` when it is exactly
  // one TLS vector, else computed from the key package after checking its
  // signatures (not its lifetime, so expired packages can still be purged).
  std::optional<Bytes> hash_ref() const;

  // Keys in declaration order, optional fields null, byte fields as
  // integer arrays.
  std::string to_json() const;
  // The first six members are required; "reserved_for_publication"
  // defaults to false, the last two to absent (null accepted). Unknown
  // members are skipped, a repeated one is an error.
  static std::expected<KeyPackageBundle, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const KeyPackageBundle&, const KeyPackageBundle&) = default;
};

}  // namespace velkor::mls
