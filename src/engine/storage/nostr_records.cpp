/*
 * Turns the publication slots and the discovery claim into JSON text and back. Both readers parse
 * the text, check its outer type and let a record shape drive a callback that fills one member at
 * a time. They are all or nothing: the first bad element ends the read with an error, and no
 * partial list or claim is returned. The writers use the same member names as the shapes, so a
 * name changed on one side must be changed on the other, and records already stored would still
 * carry the old one.
 */
#include "engine/storage/nostr_records.h"

#include "mls/discovery_record.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::engine {

namespace json = platform::json;

namespace {

// The position in names is the index handed to the callback, so the order here must match the
// assignments in read_publication_slots. Both mask bits are set because a slot lacking either id
// is an error.
constexpr json::RecordShape<2> kPublicationSlotShape{.type_name = "struct NostrPublicationSlot",
                                                     .names = {"slot_id", "package_id"},
                                                     .required_mask = 0b11,
                                                     .min_elements = 2};

// With no required bits, an empty object is a valid claim: the members keep their defaults, no
// username and an empty list.
constexpr json::RecordShape<2> kDiscoveryClaimShape{.type_name = "struct PersistedDiscoveryClaim",
                                                    .names = {"claim", "retracting"},
                                                    .required_mask = 0,
                                                    .min_elements = 0};

}  // namespace

std::expected<std::optional<std::string>, json::JsonError> deserialize_optional_normalized_username(
    const json::Value& value) {
  return json::read_optional(value, mls::deserialize_discovery_username);
}

// The number of slots is not limited here; restore_publication_slots cuts the list afterwards.
std::expected<std::vector<NostrPublicationSlot>, json::JsonError> read_publication_slots(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array()) return std::unexpected(json::invalid_type(*value, "a sequence"));
  std::vector<NostrPublicationSlot> slots;
  for (const json::Value& item : value->as_array()) {
    NostrPublicationSlot slot;
    auto read =
        json::read_record(item, kPublicationSlotShape,
                          [&slot](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
                            // Index 0 is slot_id and index 1 package_id. Both are strings, so the
                            // conditional yields a reference to the member itself and the
                            // assignment lands in slot.
                            return json::assign(index == 0 ? slot.slot_id : slot.package_id, json::read_string(member));
                          });
    if (!read) return std::unexpected(std::move(read.error()));
    slots.push_back(std::move(slot));
  }
  return slots;
}

std::expected<PersistedDiscoveryClaim, json::JsonError> read_discovery_claim(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // Checked before read_record because that call also takes records written as arrays, as the
  // slots allow; a claim must be an object.
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct PersistedDiscoveryClaim"));
  PersistedDiscoveryClaim claim;
  auto read = json::read_record(
      *value, kDiscoveryClaimShape, [&claim](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        if (index == 0) return json::assign(claim.claim, deserialize_optional_normalized_username(member));
        if (!member.is_array()) return std::unexpected(json::invalid_type(member, "a sequence"));
        // Names are checked one by one. With three names of which the second is not in normal
        // form, the whole claim is refused, the valid first name included.
        for (const json::Value& name : member.as_array()) {
          auto username = mls::deserialize_discovery_username(name);
          if (!username) return std::unexpected(std::move(username.error()));
          claim.retracting.push_back(std::move(*username));
        }
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return claim;
}

std::string write_publication_slots(const std::vector<NostrPublicationSlot>& slots) {
  platform::json::Writer writer;
  writer.begin_array();
  for (const NostrPublicationSlot& slot : slots) {
    writer.begin_object().key("slot_id").string(slot.slot_id).key("package_id").string(slot.package_id).end_object();
  }
  writer.end_array();
  return writer.take();
}

// The published flag of DiscoveryClaim is not written, so a restored claim starts as unpublished.
// No claim is written as null and not left out: with one name to retract the text is
// {"claim":null,"retracting":["alice"]}.
std::string persisted_discovery_claim_json(const DiscoveryClaim& claim) {
  platform::json::Writer writer;
  writer.begin_object().key("claim");
  if (claim.claim) {
    writer.string(*claim.claim);
  } else {
    writer.null();
  }
  writer.key("retracting").begin_array();
  for (const std::string& username : claim.retracting) writer.string(username);
  writer.end_array().end_object();
  return writer.take();
}

}  // namespace velkor::engine
