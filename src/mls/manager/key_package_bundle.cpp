/*
 * Builds the pool record of a key package, derives its expiry and its reference, and carries it to
 * JSON and back. Reading is driven by a table of member names, and the position of a name in that
 * table selects the field to fill, so the table and the reader must change together. The reference
 * comes from the stored copy when that decodes and is otherwise worked out from the package bytes.
 */
#include "mls/manager/key_package_bundle.h"

#include "mls/manager/json_bytes.h"
#include "platform/base/arith.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/mls/key_package.h"
#include "platform/mls/leaf_validation.h"
#include "platform/mls/tls_codec.h"

namespace velkor::mls {

namespace json = platform::json;
namespace lib = platform::mls;

namespace {

// Bit i of the mask marks name i as required: the six low bits cover "package_id" to "synced", and
// the last three members may be missing.
constexpr json::RecordShape<9> kBundleShape{"struct KeyPackageBundle",
                                      {"package_id", "user_id", "key_package_data", "created_at_ms", "expires_at_ms",
                                       "synced", "reserved_for_publication", "assigned_peer", "provider_hash_ref"},
                                      0b000111111,
                                      6};

}  // namespace

KeyPackageBundle KeyPackageBundle::create(std::string package_id, std::string user_id, Bytes key_package_data,
                                          std::uint64_t lifetime_secs, const platform::time::Clock& clock) {
  KeyPackageBundle bundle;
  bundle.package_id = std::move(package_id);
  bundle.user_id = std::move(user_id);
  bundle.key_package_data = std::move(key_package_data);
  bundle.created_at_ms = clock.now_unix_millis_u64();
  // Seconds become milliseconds: the pool's 2,592,000 s add 2,592,000,000 ms to the creation time.
  // Both steps saturate, so a huge lifetime ends at the largest value instead of wrapping into the
  // past.
  bundle.expires_at_ms = saturating_add(bundle.created_at_ms, saturating_mul(lifetime_secs, std::uint64_t{1000}));
  return bundle;
}

std::uint64_t KeyPackageBundle::remaining_validity_ms(const platform::time::Clock& clock) const {
  return saturating_sub(expires_at_ms, clock.now_unix_millis_u64());
}

std::optional<Bytes> KeyPackageBundle::hash_ref() const {
  if (provider_hash_ref) {
    // Decoding strips the length header and leaves the bare hash. A stored reference that does not
    // decode is no error; the package bytes below are used instead.
    if (auto reference = lib::decode<Bytes>(*provider_hash_ref)) return std::move(*reference);
  }
  auto key_package = lib::decode<lib::KeyPackage>(key_package_data);
  // Bytes that don't decode or don't validate yield no reference, which load_live_key_package
  // takes as a sign of a stale entry.
  if (!key_package || !lib::validate_key_package(*key_package, lib::LeafContext{})) return std::nullopt;
  return lib::make_key_package_ref(*key_package);
}

std::string KeyPackageBundle::to_json() const {
  json::Writer out;
  out.begin_object();
  out.key("package_id").string(package_id);
  out.key("user_id").string(user_id);
  out.key("key_package_data");
  write_byte_array(out, key_package_data);
  out.key("created_at_ms").u64(created_at_ms);
  out.key("expires_at_ms").u64(expires_at_ms);
  out.key("synced").boolean(synced);
  out.key("reserved_for_publication").boolean(reserved_for_publication);
  out.key("assigned_peer");
  if (assigned_peer) {
    out.string(*assigned_peer);
  } else {
    // Written as null rather than left out, so each record carries all nine members.
    out.null();
  }
  out.key("provider_hash_ref");
  if (provider_hash_ref) {
    write_byte_array(out, *provider_hash_ref);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::expected<KeyPackageBundle, json::JsonError> KeyPackageBundle::from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  KeyPackageBundle b;
  // `index` is the position in kBundleShape, so reordering the names there without changing these
  // cases would put values into the wrong fields. Optional members that are missing keep the
  // defaults of `b`.
  auto read = json::read_record(*value, kBundleShape, [&b](std::size_t index, const json::Value& field) {
    switch (index) {
      case 0:
        return json::assign(b.package_id, json::read_string(field));
      case 1:
        return json::assign(b.user_id, json::read_string(field));
      case 2:
        return json::assign(b.key_package_data, read_byte_array(field));
      case 3:
        return json::assign(b.created_at_ms, json::read_u64(field));
      case 4:
        return json::assign(b.expires_at_ms, json::read_u64(field));
      case 5:
        return json::assign(b.synced, json::read_bool(field));
      case 6:
        return json::assign(b.reserved_for_publication, json::read_bool(field));
      case 7:
        return json::assign(b.assigned_peer, json::read_optional(field, json::read_string));
      default:
        // Index 8, the last name of the shape.
        return json::assign(b.provider_hash_ref, json::read_optional(field, read_byte_array));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return b;
}

}  // namespace velkor::mls
